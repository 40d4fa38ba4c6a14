// Coefficient and test-constant tables of the two method families.
//
// Column q of the coefficient table is the vector l of the order-q method in
// Nordsieck form: the correction added to the predicted history is l times
// the difference between h*f at the new point and the predicted first
// derivative column. The step core and the stiffness test compare step-size
// ratios built from these numbers, so every value has to come out to the last
// digit the same on every build: the operations below run in a fixed order
// and must not be regrouped.

#include "solver/solver.h"

namespace tovi {
namespace {

constexpr int coef_rows = 13;
constexpr int test_rows = 3;
constexpr int adams_orders = 12;
constexpr int bdf_orders = 5;

// 1-based accessors on the column-major tables.
inline double& elco_at(double* elco, int i, int q)
{
    return elco[(q - 1) * coef_rows + (i - 1)];
}
inline double& tesco_at(double* tesco, int k, int q)
{
    return tesco[(q - 1) * test_rows + (k - 1)];
}
inline double elco_at(const double* elco, int i, int q)
{
    return elco[(q - 1) * coef_rows + (i - 1)];
}
inline double tesco_at(const double* tesco, int k, int q)
{
    return tesco[(q - 1) * test_rows + (k - 1)];
}

// Adams-Moulton, orders 1 to 12. For order q the correction polynomial
// Lambda(s) = sum_i l_i s^(i-1) satisfies Lambda'(s) = p(s)/(q-1)! with
// p(s) = (s+1)(s+2)...(s+q-1), so the derivatives at the q-1 previous points
// are kept, and l_1 = Lambda(0) is the integral of Lambda' over [-1, 0], so
// the value at the previous point is kept.
void adams_tables(double* elco, double* tesco)
{
    double pc[adams_orders + 1];  // pc[i] is c_i, the coefficient of s^(i-1) in p

    elco_at(elco, 1, 1) = 1.0;
    elco_at(elco, 2, 1) = 1.0;
    tesco_at(tesco, 1, 1) = 0.0;
    tesco_at(tesco, 2, 1) = 2.0;
    tesco_at(tesco, 1, 2) = 1.0;
    tesco_at(tesco, 3, adams_orders) = 0.0;
    pc[1] = 1.0;
    double rqfac = 1.0;  // 1/q!

    for (int nq = 2; nq <= adams_orders; ++nq) {
        const double rq1fac = rqfac;  // 1/(q-1)!
        rqfac = rqfac / nq;
        const double fnqm1 = nq - 1;

        // p <- p * (s + q - 1), highest coefficient first so each c_(i-1)
        // is still the old one when it is read.
        pc[nq] = 0.0;
        for (int i = nq; i >= 2; --i)
            pc[i] = pc[i - 1] + fnqm1 * pc[i];
        pc[1] = fnqm1 * pc[1];

        // pint = integral of p over [-1, 0]; xpin = integral of s*p there.
        double pint = pc[1];
        double xpin = pc[1] / 2.0;
        double tsign = 1.0;
        for (int i = 2; i <= nq; ++i) {
            tsign = -tsign;
            pint += tsign * pc[i] / i;
            xpin += tsign * pc[i] / (i + 1);
        }

        elco_at(elco, 1, nq) = pint * rq1fac;
        elco_at(elco, 2, nq) = 1.0;
        for (int i = 2; i <= nq; ++i)
            elco_at(elco, i + 1, nq) = rq1fac * pc[i] / i;

        const double agamq = rqfac * xpin;
        const double ragq = 1.0 / agamq;
        tesco_at(tesco, 2, nq) = ragq;
        if (nq < adams_orders)
            tesco_at(tesco, 1, nq + 1) = ragq * rqfac / (nq + 1);
        tesco_at(tesco, 3, nq - 1) = ragq;
    }
}

// BDF, orders 1 to 5. For order q, Lambda(s) = p(s)/p'(0) with
// p(s) = (s+1)(s+2)...(s+q): it vanishes at the q previous points, so the
// corrected history still interpolates the past values, and Lambda'(0) = 1.
// Columns beyond 5 are not touched: they may still hold Adams values.
void bdf_tables(double* elco, double* tesco)
{
    double pc[bdf_orders + 2];  // pc[i] is c_i, the coefficient of s^(i-1) in p

    pc[1] = 1.0;
    double rq1fac = 1.0;  // 1/(q-1)!

    for (int nq = 1; nq <= bdf_orders; ++nq) {
        const double fnq = nq;

        // p <- p * (s + q), highest coefficient first.
        pc[nq + 1] = 0.0;
        for (int i = nq + 1; i >= 2; --i)
            pc[i] = pc[i - 1] + fnq * pc[i];
        pc[1] = fnq * pc[1];

        for (int i = 1; i <= nq + 1; ++i)
            elco_at(elco, i, nq) = pc[i] / pc[2];
        elco_at(elco, 2, nq) = 1.0;

        tesco_at(tesco, 1, nq) = rq1fac;
        tesco_at(tesco, 2, nq) = (nq + 1) / elco_at(elco, 1, nq);
        tesco_at(tesco, 3, nq) = (nq + 2) / elco_at(elco, 1, nq);
        rq1fac = rq1fac / fnq;
    }
}

// Both families' tables as cfode computes them, made once: every problem
// loads them at its first step and again at every method switch, and the
// likelihood starts a fresh problem for every observation interval.
struct FamilyTables {
    double elco[adams_orders * coef_rows];
    double tesco[adams_orders * test_rows];
};

const FamilyTables& family_tables(int meth)
{
    static const FamilyTables adams = [] {
        FamilyTables tables{};
        adams_tables(tables.elco, tables.tesco);
        return tables;
    }();
    static const FamilyTables bdf = [] {
        FamilyTables tables{};
        bdf_tables(tables.elco, tables.tesco);
        return tables;
    }();
    return meth == 1 ? adams : bdf;
}

}  // namespace

void load_family_tables(int meth, double* elco, double* tesco)
{
    if (meth != 1 && meth != 2)
        return;
    const FamilyTables& tables = family_tables(meth);
    const int orders = meth == 1 ? adams_orders : bdf_orders;
    // The same entries cfode writes: rows 1 .. q + 1 of coefficient column
    // q, and the whole test column.
    for (int q = 1; q <= orders; ++q) {
        for (int i = 1; i <= q + 1; ++i)
            elco_at(elco, i, q) = elco_at(tables.elco, i, q);
        for (int k = 1; k <= test_rows; ++k)
            tesco_at(tesco, k, q) = tesco_at(tables.tesco, k, q);
    }
}

void cfode(int meth, double* elco, double* tesco)
{
    // Any other family leaves both tables as they are; the driver only ever
    // asks for 1 or 2.
    if (meth == 1)
        adams_tables(elco, tesco);
    else if (meth == 2)
        bdf_tables(elco, tesco);
}

}  // namespace tovi
