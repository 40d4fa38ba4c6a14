// Five problems of the stiff initial-value test set (Hairer and Wanner;
// Mazzia and Magherini's collection), with the end points and the final
// values published with them: HIRES, POLLU, E5, the ring modulator and Van
// der Pol at eps = 1e-6. The equations are written from the published
// descriptions; the final values are the published reference solutions at
// the end point (16 significant digits; for E5 and the ring modulator only
// the leading components), against which the tests and the solver
// benchmark check their own tight references.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace tovi {
namespace test {

struct TestSetProblem {
    std::string name;
    int neq;
    void (*rhs)(int*, double*, double*, double*, double*);
    double t_end;
    std::vector<double> y0;
    // y(t_end), the published values of the first published.size()
    // components (the others are not given here).
    std::vector<double> published;
};

// HIRES: the growth and differentiation of plant tissue under light, eight
// species, stiff throughout.
inline void hires_rhs(int*, double*, double* y, double* f, double*)
{
    f[0] = -1.71 * y[0] + 0.43 * y[1] + 8.32 * y[2] + 0.0007;
    f[1] = 1.71 * y[0] - 8.75 * y[1];
    f[2] = -10.03 * y[2] + 0.43 * y[3] + 0.035 * y[4];
    f[3] = 8.32 * y[1] + 1.71 * y[2] - 1.12 * y[3];
    f[4] = -1.745 * y[4] + 0.43 * y[5] + 0.43 * y[6];
    f[5] = -280.0 * y[5] * y[7] + 0.69 * y[3] + 1.71 * y[4] - 0.43 * y[5] + 0.69 * y[6];
    f[6] = 280.0 * y[5] * y[7] - 1.81 * y[6];
    f[7] = -f[6];
}

// POLLU: the air-pollution model of the Dutch National Institute of Public
// Health, 20 species and 25 reactions whose rate constants span 20 orders
// of magnitude (k19 = 4.44e11).
inline void pollu_rhs(int*, double*, double* y, double* f, double*)
{
    constexpr double k[25] = {.35, .266e2, .123e5, .86e-3, .82e-3, .15e5, .13e-3,
                              .24e5, .165e5, .9e4, .22e-1, .12e5, .188e1, .163e5,
                              .48e7, .35e-3, .175e-1, .1e9, .444e12, .124e4, .21e1,
                              .578e1, .474e-1, .178e4, .312e1};
    const double r1 = k[0] * y[0];
    const double r2 = k[1] * y[1] * y[3];
    const double r3 = k[2] * y[4] * y[1];
    const double r4 = k[3] * y[6];
    const double r5 = k[4] * y[6];
    const double r6 = k[5] * y[6] * y[5];
    const double r7 = k[6] * y[8];
    const double r8 = k[7] * y[8] * y[5];
    const double r9 = k[8] * y[10] * y[1];
    const double r10 = k[9] * y[10] * y[0];
    const double r11 = k[10] * y[12];
    const double r12 = k[11] * y[9] * y[1];
    const double r13 = k[12] * y[13];
    const double r14 = k[13] * y[0] * y[5];
    const double r15 = k[14] * y[2];
    const double r16 = k[15] * y[3];
    const double r17 = k[16] * y[3];
    const double r18 = k[17] * y[15];
    const double r19 = k[18] * y[15];
    const double r20 = k[19] * y[16] * y[5];
    const double r21 = k[20] * y[18];
    const double r22 = k[21] * y[18];
    const double r23 = k[22] * y[0] * y[3];
    const double r24 = k[23] * y[18] * y[0];
    const double r25 = k[24] * y[19];
    f[0] = -r1 - r10 - r14 - r23 - r24 + r2 + r3 + r9 + r11 + r12 + r22 + r25;
    f[1] = -r2 - r3 - r9 - r12 + r1 + r21;
    f[2] = -r15 + r1 + r17 + r19 + r22;
    f[3] = -r2 - r16 - r17 - r23 + r15;
    f[4] = -r3 + r4 + r4 + r6 + r7 + r13 + r20;
    f[5] = -r6 - r8 - r14 - r20 + r3 + r18 + r18;
    f[6] = -r4 - r5 - r6 + r13;
    f[7] = r4 + r5 + r6 + r7;
    f[8] = -r7 - r8;
    f[9] = -r12 + r7 + r9;
    f[10] = -r9 - r10 + r8 + r11;
    f[11] = r9;
    f[12] = -r11 + r10;
    f[13] = -r13 + r12;
    f[14] = r14;
    f[15] = -r18 - r19 + r16;
    f[16] = -r20;
    f[17] = r20;
    f[18] = -r21 - r22 - r24 + r23 + r25;
    f[19] = -r25 + r24;
}

// E5: the chemical pyrolysis of Enright, Hull and Lindberg, to t = 1e13;
// its solution falls by 290 orders of magnitude.
inline void e5_rhs(int*, double*, double* y, double* f, double*)
{
    constexpr double a = 7.89e-10;
    constexpr double b = 1.1e7;
    constexpr double c = 1.13e3;
    constexpr double m = 1e6;
    const double slow = a * y[0];
    const double by13 = b * y[0] * y[2];
    const double mcy23 = m * c * y[1] * y[2];
    const double cy4 = c * y[3];
    f[0] = -slow - by13;
    f[1] = slow - mcy23;
    f[3] = by13 - cy4;
    f[2] = f[1] - f[3];
}

// The ring modulator of Horneber with the parasitic capacitance Cs = 2e-12:
// a circuit of diodes driven at 1 kHz and 10 kHz, 15 equations, stiff and
// highly oscillatory, to t = 1e-3.
inline void ring_modulator_rhs(int*, double* t, double* y, double* f, double*)
{
    constexpr double c = 1.6e-8, cs = 2e-12, cp = 1e-8, r = 25e3, rp = 50.0;
    constexpr double lh = 4.45, ls1 = 2e-3, ls2 = 5e-4, ls3 = 5e-4;
    constexpr double rg1 = 36.3, rg2 = 17.3, rg3 = 17.3, ri = 50.0, rc = 600.0;
    constexpr double gamma = 40.67286402e-9, delta = 17.7493332;
    constexpr double pi = 3.141592653589793238462643383;
    const double uin1 = 0.5 * std::sin(2000.0 * pi * *t);
    const double uin2 = 2.0 * std::sin(20000.0 * pi * *t);
    const double ud1 = y[2] - y[4] - y[6] - uin2;
    const double ud2 = -y[3] + y[5] - y[6] - uin2;
    const double ud3 = y[3] + y[4] + y[6] + uin2;
    const double ud4 = -y[2] - y[5] + y[6] + uin2;
    const auto q = [](double u) { return gamma * std::expm1(delta * u); };
    const double q1 = q(ud1), q2 = q(ud2), q3 = q(ud3), q4 = q(ud4);
    f[0] = (y[7] - 0.5 * y[9] + 0.5 * y[10] + y[13] - y[0] / r) / c;
    f[1] = (y[8] - 0.5 * y[11] + 0.5 * y[12] + y[14] - y[1] / r) / c;
    f[2] = (y[9] - q1 + q4) / cs;
    f[3] = (-y[10] + q2 - q3) / cs;
    f[4] = (y[11] + q1 - q3) / cs;
    f[5] = (-y[12] - q2 + q4) / cs;
    f[6] = (-y[6] / rp + q1 + q2 - q3 - q4) / cp;
    f[7] = -y[0] / lh;
    f[8] = -y[1] / lh;
    f[9] = (0.5 * y[0] - y[2] - rg2 * y[9]) / ls2;
    f[10] = (-0.5 * y[0] + y[3] - rg3 * y[10]) / ls3;
    f[11] = (0.5 * y[1] - y[4] - rg2 * y[11]) / ls2;
    f[12] = (-0.5 * y[1] + y[5] - rg3 * y[12]) / ls3;
    f[13] = (-y[0] + uin1 - (ri + rg1) * y[13]) / ls1;
    f[14] = (-y[1] - (rc + rg1) * y[14]) / ls1;
}

// Van der Pol's oscillator in the relaxation regime, eps = 1e-6.
inline void van_der_pol_rhs(int*, double*, double* y, double* f, double*)
{
    constexpr double eps = 1e-6;
    f[0] = y[1];
    f[1] = ((1.0 - y[0] * y[0]) * y[1] - y[0]) / eps;
}

inline TestSetProblem hires()
{
    return {"HIRES", 8, hires_rhs, 321.8122, {1, 0, 0, 0, 0, 0, 0, 0.0057}, {0.7371312573325668e-3, 0.1442485726316185e-3, 0.5888729740967575e-4, 0.1175651343283149e-2, 0.2386356198831331e-2, 0.6238968252742796e-2, 0.2849998395185769e-2, 0.2850001604814231e-2}};
}

inline TestSetProblem pollu()
{
    std::vector<double> y0(20, 0.0);
    y0[1] = 0.2;
    y0[3] = 0.04;
    y0[6] = 0.1;
    y0[7] = 0.3;
    y0[8] = 0.01;
    y0[16] = 0.007;
    return {"POLLU", 20, pollu_rhs, 60.0, y0, {0.5646255480022769e-1, 0.1342484130422339e+0, 0.4139734331099427e-8, 0.5523140207484359e-2, 0.2018977262302196e-6, 0.1464541863493966e-6, 0.7784249118997964e-1, 0.3245075353396018e+0, 0.7494013383880406e-2, 0.1622293157301561e-7, 0.1135863833257075e-7, 0.2230505975721359e-2, 0.2087162882798630e-3, 0.1396921016840158e-4, 0.8964884856898295e-2, 0.4352846369330103e-17, 0.6899219696263405e-2, 0.1007803037365946e-3, 0.1772146513969984e-5, 0.5682943292316392e-4}};
}

inline TestSetProblem e5()
{
    return {"E5", 4, e5_rhs, 1e13, {1.76e-3, 0, 0, 0}, {0.1152903278711829e-290, 0.8867655517642120e-22, 0.8854814626268838e-22}};
}

inline TestSetProblem ring_modulator()
{
    return {"ring modulator", 15, ring_modulator_rhs, 1e-3, std::vector<double>(15, 0.0), {-0.2339057358486745e-1, -0.7367485485540825e-2, 0.2582956709291169e+0, -0.4064465721283450e+0, -0.4039455665149794e+0, 0.2607966765422943e+0, 0.1106761861269975e+0, 0.2939904342435754e-6}};
}

inline TestSetProblem van_der_pol()
{
    return {"Van der Pol", 2, van_der_pol_rhs, 2.0, {2.0, 0.0}, {0.1706167732170483e+1, -0.8928097010247975e+0}};
}

}  // namespace test
}  // namespace tovi
