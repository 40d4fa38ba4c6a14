// The solver's diagnostics, the machine constants of doubles, and the
// integer-packing routine; and the slot in which the work of an evaluation
// leaves the facts of the failure it throws (outcome.h).
//
// A diagnostic is kept as data first (tovi::SolverMessage: its catalogue
// number, text and values), in the record's log or, while the console is
// captured, for the R layer; its lines are formatted from that record in the
// fixed layout of the solver's message catalogue (a text line of 4-character
// groups, then integer and real value lines), so that a message reads the
// same wherever the solver runs. Every line goes to the R console;
// eh0001_.print_unit is kept for the exported layout but does not redirect
// anything.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "solver/outcome.h"
#include "solver/solver.h"
#include "support/error.h"
#include "support/host.h"

eh0001_block eh0001_ = {1, 6};

namespace tovi {

namespace {

// At most 15 groups of 4 characters of a message text are ever printed.
constexpr int max_text_groups = 15;
constexpr int group_width = 4;
constexpr int max_text_chars = max_text_groups * group_width;

// Width of a real value field and of an integer value field.
constexpr int real_width = 21;
constexpr int int_width = 10;

int text_groups(int nmes)
{
    if (nmes <= 0)
        return 0;
    if (nmes > max_text_chars)
        return max_text_groups;
    return (nmes + group_width - 1) / group_width;
}

// Copies text (at most width characters) right-aligned into field, which
// holds width + 1 characters.
void right_align(char* field, int width, const char* text)
{
    const std::size_t size = static_cast<std::size_t>(width);
    const std::size_t length = std::min(std::strlen(text), size);
    std::memset(field, ' ', size - length);
    std::memcpy(field + (size - length), text, length);
    field[size] = '\0';
}

// An integer right-aligned in a field of `width` characters. A value that
// does not fit fills the field with asterisks, as a fixed-width integer edit
// does, so the line keeps its layout (in the 10-wide value fields only
// INT_MIN does not fit).
void format_int_field(char* field, int width, int value)
{
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%d", value);
    if (length > width) {
        std::memset(field, '*', static_cast<std::size_t>(width));
        field[width] = '\0';
        return;
    }
    right_align(field, width, digits);
}

// A real in the D21.13 form: right-aligned in 21 characters, a minus sign for
// a value with its sign bit set (so -0.0 prints as -0.0000000000000D+00),
// then "0.", 13 significant digits and the exponent of the leading digit
// after the point. A two-digit exponent is written D+ee; a three-digit one
// (|exponent| > 99: magnitudes from about 1e99 up, and below 1e-100) drops
// the letter and keeps its sign: 1e300 is 0.1000000000000+301. Zero has the
// exponent +00. NaN and the infinities are written as NaN, Infinity and
// -Infinity, right-aligned.
//
// The digits come from one correctly rounded %.12e conversion: its 13
// significant digits are exactly those of the D form, and shifting the point
// one place left only adds one to the exponent. A carry such as
// 0.99999999999995 -> 1.000000000000e+00 is thereby already folded into the
// exponent, and no second rounding can creep in.
void format_real_field(char* field, double value)
{
    if (std::isnan(value)) {
        right_align(field, real_width, "NaN");
        return;
    }
    if (std::isinf(value)) {
        right_align(field, real_width, value < 0 ? "-Infinity" : "Infinity");
        return;
    }

    char scientific[32];
    std::snprintf(scientific, sizeof scientific, "%.12e", std::fabs(value));
    // scientific is "d.dddddddddddde+XX" (or e+XXX).
    char digits[14];
    digits[0] = scientific[0];
    std::memcpy(digits + 1, scientific + 2, 12);
    digits[13] = '\0';
    const char* exponent_text = std::strchr(scientific, 'e');
    int exponent = static_cast<int>(std::strtol(exponent_text + 1, nullptr, 10));
    if (value != 0.0)
        exponent += 1;

    const int magnitude = std::abs(exponent);
    const char exponent_sign = exponent < 0 ? '-' : '+';
    char exponent_part[16];
    if (magnitude <= 99)
        std::snprintf(exponent_part, sizeof exponent_part, "D%c%02d", exponent_sign, magnitude);
    else
        std::snprintf(exponent_part, sizeof exponent_part, "%c%03d", exponent_sign, magnitude);

    char number[48];
    std::snprintf(number, sizeof number, "%s0.%s%s", std::signbit(value) ? "-" : "", digits,
                  exponent_part);
    right_align(field, real_width, number);
}

// The message text as it goes into an error: the first nmes characters (at
// most 60), without the blanks around them.
std::string trimmed_text(const char* msg, int nmes)
{
    const int length = nmes <= 0 ? 0 : (nmes > max_text_chars ? max_text_chars : nmes);
    std::string text(msg, static_cast<std::size_t>(length));
    const std::string::size_type first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const std::string::size_type last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// The lines of one message, as the solver prints them.
void message_lines(const SolverMessage& message, std::vector<std::string>& lines)
{
    // The leading blank is only a position; with no group to follow it the
    // line stays empty.
    lines.push_back(message.text.empty() ? std::string() : " " + message.text);

    char line[160];
    char first[int_width + 1];
    char second[int_width + 1];
    if (message.ni == 1) {
        format_int_field(first, int_width, message.i1);
        std::snprintf(line, sizeof line, "      in above message,  i1 =%s", first);
        lines.emplace_back(line);
    } else if (message.ni == 2) {
        format_int_field(first, int_width, message.i1);
        format_int_field(second, int_width, message.i2);
        std::snprintf(line, sizeof line, "      in above message,  i1 =%s   i2 =%s", first,
                      second);
        lines.emplace_back(line);
    }

    char real_first[real_width + 1];
    char real_second[real_width + 1];
    if (message.nr == 1) {
        format_real_field(real_first, message.r1);
        std::snprintf(line, sizeof line, "      in above message,  r1 =%s", real_first);
        lines.emplace_back(line);
    } else if (message.nr == 2) {
        format_real_field(real_first, message.r1);
        format_real_field(real_second, message.r2);
        std::snprintf(line, sizeof line, "      in above,  r1 =%s   r2 =%s", real_first,
                      real_second);
        lines.emplace_back(line);
    }
}

void print_lines(const SolverMessage& message)
{
    std::vector<std::string> lines;
    message_lines(message, lines);
    for (const std::string& line : lines)
        console_printf("%s\n", line.c_str());
}

// The messages that the console capture has seen, as data (R thread only).
// Bounded as the captured lines are: the first of them are kept, and the
// rest counted.
constexpr std::size_t most_captured_messages = 5000;
std::vector<SolverMessage> captured_messages;
long long dropped_messages = 0;

void capture_message(const SolverMessage& message)
{
    if (captured_messages.size() < most_captured_messages)
        captured_messages.push_back(message);
    else
        ++dropped_messages;
}

}  // namespace

void append_message_lines(const SolverMessage& message, std::vector<std::string>& lines)
{
    message_lines(message, lines);
}

void append_message_lines(const std::vector<SolverMessage>& messages,
                          std::vector<std::string>& lines)
{
    for (const SolverMessage& message : messages)
        message_lines(message, lines);
}

std::vector<SolverMessage> take_captured_messages(long long& dropped)
{
    std::vector<SolverMessage> taken;
    taken.swap(captured_messages);
    dropped = dropped_messages;
    dropped_messages = 0;
    return taken;
}

void xerrwx(const SolverState& st, const char* msg, int nmes, int nerr, int level, int ni,
            int i1, int i2, int nr, double r1, double r2)
{
    if (st.settings->print_flag != 0) {
        SolverMessage message;
        message.nerr = nerr;
        message.level = level;
        message.text.assign(msg, static_cast<std::size_t>(text_groups(nmes) * group_width));
        message.ni = ni == 1 || ni == 2 ? ni : 0;
        message.i1 = i1;
        message.i2 = i2;
        message.nr = nr == 1 || nr == 2 ? nr : 0;
        message.r1 = r1;
        message.r2 = r2;
        if (st.log != nullptr) {
            st.log->push_back(std::move(message));
        } else {
            if (host_capturing())
                capture_message(message);
            print_lines(message);
        }
    }
    if (level != 2)
        return;

    // A fatal message must not return to the solver, whose callers would go
    // on as if nothing had happened; the boundary turns this into the end of
    // the R call. It is raised whether or not the text was printed.
    std::string reason = "solver stopped the run (message " + std::to_string(nerr) + ")";
    const std::string text = trimmed_text(msg, nmes);
    if (!text.empty())
        reason += ": " + text;
    FailedRun run;
    run.aborted = true;
    run.steps = st.ls->nst;
    run.t_reached = st.ls->tcur;
    remember_failed_run(run, reason);
    throw Error(reason);
}

void xerrwx(const char* msg, int nmes, int nerr, int level, int ni, int i1, int i2, int nr,
            double r1, double r2)
{
    xerrwx(global_solver_state(), msg, nmes, nerr, level, ni, i1, i2, nr, r1, r2);
}

void solver_message(const SolverState& st, const char* text, int nmes, int nerr, int level,
                    int ni, int i1, int i2, int nr, double r1, double r2)
{
    // xerrwx reads whole groups of 4 characters, up to 60, so the padded copy
    // must cover ceil(nmes/4) groups even when the text itself is shorter.
    char padded[max_text_chars];
    const std::size_t width = static_cast<std::size_t>(text_groups(nmes) * group_width);
    const std::size_t length = std::min(std::strlen(text), width);
    std::memcpy(padded, text, length);
    std::memset(padded + length, ' ', width - length);
    xerrwx(st, padded, nmes, nerr, level, ni, i1, i2, nr, r1, r2);
}

void solver_message(const char* text, int nmes, int nerr, int level, int ni, int i1, int i2,
                    int nr, double r1, double r2)
{
    solver_message(global_solver_state(), text, nmes, nerr, level, ni, i1, i2, nr, r1, r2);
}

void report_solver_messages(std::vector<SolverMessage>& log)
{
    // Taken out first: should the console end the call, the lines are gone
    // rather than shown again by a later report.
    std::vector<SolverMessage> messages;
    messages.swap(log);
    const bool capturing = host_capturing();
    for (const SolverMessage& message : messages) {
        if (capturing)
            capture_message(message);
        print_lines(message);
    }
}

namespace {

// The failure each thread is about to throw, with its message.
struct FailureSlot {
    bool full = false;
    EvaluationStatus status = EvaluationStatus::numerical;
    FailedRun run;
    std::string message;
};

FailureSlot& failure_slot()
{
    thread_local FailureSlot slot;
    return slot;
}

void remember(EvaluationStatus status, const FailedRun& run, const std::string& message)
{
    FailureSlot& slot = failure_slot();
    slot.full = true;
    slot.status = status;
    slot.run = run;
    slot.message = message;
}

}  // namespace

void remember_failed_run(const FailedRun& run, const std::string& message)
{
    const EvaluationStatus status = run.aborted       ? EvaluationStatus::aborted
                                    : run.over_budget ? EvaluationStatus::budget
                                                      : EvaluationStatus::solver;
    remember(status, run, message);
}

void remember_numerical_failure(const std::string& message)
{
    // A failed run that is passed on keeps its facts.
    const FailureSlot& slot = failure_slot();
    if (slot.full && slot.message == message)
        return;
    remember(EvaluationStatus::numerical, FailedRun(), message);
}

bool take_failure(const std::string& message, EvaluationStatus& status, FailedRun& run)
{
    FailureSlot& slot = failure_slot();
    const bool found = slot.full && slot.message == message;
    if (found) {
        status = slot.status;
        run = slot.run;
    }
    slot.full = false;
    slot.message.clear();
    return found;
}

const char* evaluation_status_name(EvaluationStatus status)
{
    switch (status) {
    case EvaluationStatus::ok: return "ok";
    case EvaluationStatus::solver: return "solver";
    case EvaluationStatus::budget: return "budget";
    case EvaluationStatus::aborted: return "aborted";
    case EvaluationStatus::undefined: return "undefined";
    case EvaluationStatus::contradicted: return "contradicted";
    case EvaluationStatus::numerical: return "numerical";
    case EvaluationStatus::refused: return "refused";
    case EvaluationStatus::rate_law: return "rate_law";
    case EvaluationStatus::internal: return "internal";
    }
    return "internal";
}

EvaluationStatus failure_status(const std::string& message, FailedRun& run)
{
    EvaluationStatus status = EvaluationStatus::numerical;
    return take_failure(message, status, run) ? status : EvaluationStatus::numerical;
}

double d1mach(int i)
{
    // Constant, so that runs on different threads can read it together.
    static constexpr double table[5] = {
        0x1p-1022,                // smallest positive normalised double
        0x1.fffffffffffffp+1023,  // largest finite double
        0x1p-53,                  // smallest relative spacing
        0x1p-52,                  // largest relative spacing, the unit roundoff
        0x1.34413509f79ffp-2,     // log10(2) rounded to nearest
    };
    if (i >= 1 && i <= 5)
        return table[i - 1];

    // The warning routine for compiled code takes a fixed-length, blank-padded
    // text, as a Fortran caller would hand it.
    constexpr std::size_t text_length = 250;
    char index[6];
    format_int_field(index, 5, i);
    char message[64];
    const int length =
        std::snprintf(message, sizeof message, "D1MACH(I): I =%s, is out of bounds.", index);
    char padded[text_length];
    std::memset(padded, ' ', text_length);
    std::memcpy(padded, message, static_cast<std::size_t>(length));
    host_warn_compiled(padded, text_length);
    throw Error(message);
}

void i1mcry(int* a, int* a1, int b, int c, int d)
{
    // Unsigned arithmetic wraps by definition; the shifts by 24 bits are the
    // multiplications by 2^24 of the packing, overflow discarded.
    const std::uint32_t high = (static_cast<std::uint32_t>(b) << 24) + static_cast<std::uint32_t>(c);
    const std::uint32_t packed = (high << 24) + static_cast<std::uint32_t>(d);
    *a1 = static_cast<std::int32_t>(high);
    *a = static_cast<std::int32_t>(packed);
}

}  // namespace tovi
