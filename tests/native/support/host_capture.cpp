/*
 * Stands in for the host layer by collecting output in process-wide strings and lists, and by
 * throwing test::CallEnded where a call would end. Deferred warnings take two steps:
 * host_defer_warning queues them and host_raise_warnings moves them to the raised list. The
 * accessors return references to the live stores, so their contents change with later output and
 * reset_capture.
 */
#include "host_capture.h"

#include <cstdarg>
#include <cstdio>

#include "support/host.h"

namespace {

std::string captured_console;
std::vector<std::string> captured_warnings;
std::vector<std::string> pending_r_warnings;
std::vector<std::string> captured_r_warnings;

}  // namespace

namespace tovi {

void console_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass consumes its va_list, so it runs on a copy and args stays fresh for the
    // real formatting.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length > 0) {
        // One extra character holds the terminator that vsnprintf writes; the resize below drops
        // it again.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
        captured_console += text;
    }
    va_end(args);
}

void host_warn_compiled(const char* text, std::size_t length)
{
    captured_warnings.emplace_back(text, length);
}

void host_defer_warning(const char* format, ...)
{
    // Texts longer than 511 characters are cut to fit the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    pending_r_warnings.emplace_back(text);
}

void host_raise_warnings()
{
    for (const std::string& text : pending_r_warnings)
        captured_r_warnings.push_back(text);
    // Emptied so that a second raise does not record the same warnings twice.
    pending_r_warnings.clear();
}

void host_check_interrupt()
{
    // With interrupt_after at 3, two checks pass and the third throws; the counter then rests at
    // 0, which disables further interrupts.
    if (test::interrupt_after > 0 && --test::interrupt_after == 0)
        throw test::CallEnded("interrupted");
}

bool capture_on = false;

bool host_set_capture(bool on)
{
    // The old setting goes back to the caller, who can restore it afterwards.
    const bool previous = capture_on;
    capture_on = on;
    return previous;
}

bool host_capturing() { return capture_on; }

// Notes go to the console text, so that tests can read them.
void host_note(const char* format, ...)
{
    if (!capture_on)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    captured_console += std::string("note: ") + text + "\n";
}

// Every poll checks, so that tests can count them.
void host_poll_interrupt()
{
    host_check_interrupt();
}

void host_end_call(const char* message)
{
    throw test::CallEnded(message);
}

void host_end_call_rate_law(const char* message, const RateLawFault&)
{
    // Only the message survives; the fault details are dropped.
    throw test::CallEnded(message);
}

void host_continue_unwind(void*)
{
    throw test::CallEnded("R unwind");
}

}  // namespace tovi

namespace tovi::test {

int interrupt_after = 0;

const std::string& console_text() { return captured_console; }

// Text "a\n\nb" gives "a", "" and "b"; a final newline adds no empty line.
std::vector<std::string> console_lines()
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < captured_console.size()) {
        std::string::size_type end = captured_console.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(captured_console.substr(start));
            break;
        }
        lines.push_back(captured_console.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const std::vector<std::string>& compiled_warnings() { return captured_warnings; }

const std::vector<std::string>& deferred_r_warnings() { return pending_r_warnings; }

const std::vector<std::string>& r_warnings() { return captured_r_warnings; }

// Clears the four stores only; interrupt_after and capture_on keep their values.
void reset_capture()
{
    captured_console.clear();
    captured_warnings.clear();
    pending_r_warnings.clear();
    captured_r_warnings.clear();
}

}  // namespace tovi::test
