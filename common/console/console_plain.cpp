// The plain console: the transcript holds no control sequences. ClearScreen writes
// nothing, and MoveCursor ends the current line when the cursor is not at column 1, so
// that every message stands on a line of its own, in the order the screen would show
// them. A line goes out when it ends, unless the last write came after the layer last
// worked on a file: then it waits for that, so that the messages of a burst (an archive
// switch on every line of a log) go out together, at points that are the same on every
// run.
#include "console/console_plain.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "console/keys.h"
#include "in_process.h"
#include "system/signals.h"
#include "system/writeall.h"
#include "text/charset.h"

namespace {

constexpr std::size_t kHeldMost = 16384;  // held back at most

struct Transcript {
    int column = 1;  // the cursor's column, from 1
    // The text not yet written. Everything goes out when the tool reads the keyboard,
    // waits or ends.
    std::string shown;
    bool workedSinceWrite = true;  // the layer has worked on a file since the last write
};

Transcript transcript;

// The first count bytes of the text go out; a lost transcript is no error.
void WriteShown(std::size_t count) {
    (void)WriteAll(STDOUT_FILENO, transcript.shown.data(), count);
    transcript.shown.erase(0, count);
    transcript.workedSinceWrite = false;
}

void FlushShown() {
    if (!transcript.shown.empty()) WriteShown(transcript.shown.size());
}

// At the end of a line: written, unless it belongs to a burst.
void FlushShownLine() {
    if (transcript.workedSinceWrite || transcript.shown.size() >= kHeldMost) FlushShown();
}

// Typed bytes in the locale's character set as code page 866 characters; control
// characters are left out, as the line editor ignores them.
Text DecodeTyped(const std::string& raw) {
    Text line;
    const char* p = raw.c_str();
    const char* end = p + raw.size();
    while (p < end && line.length < kTypedLineMax) {
        unsigned char b = 0;
        if (CharsetIsUtf8()) {
            char32_t c = 0;
            p = DecodeUtf8(p, c);
            b = Cp866FromUnicodeOr0(c);
            if (b == 0 && c != 0) b = '?';
        } else {
            b = Cp866FromLocaleByte(static_cast<unsigned char>(*p++));
        }
        if (b >= 0x20) line.bytes[line.length++] = b;
    }
    return line;
}

}  // namespace

void PlainShow(const unsigned char* bytes, std::size_t count) {
    bool lineEnded = false;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        switch (b) {
            case '\n':
                transcript.shown.push_back('\n');
                transcript.column = 1;
                lineEnded = true;
                break;
            case '\r':
                transcript.column = 1;
                break;
            case 0x07:
                break;
            case 0x08:
                if (transcript.column > 1) --transcript.column;
                break;
            default: {
                // A run of glyphs at once: the messages are mostly that.
                const std::size_t run = GlyphRun(bytes + i, count - i);
                AppendGlyphs(transcript.shown, bytes + i, run);
                transcript.column += static_cast<int>(run);
                i += run - 1;
            }
        }
    }
    if (lineEnded) FlushShownLine();
}

void PlainShowGlyphs(std::size_t count, std::string_view glyphs) {
    transcript.shown.append(glyphs);
    transcript.column += static_cast<int>(count);
}

void PlainTick() {
    // Whole lines only: a line that has not ended waits for its end, as it always has.
    const std::size_t whole = transcript.shown.rfind('\n');
    if (whole != std::string::npos) WriteShown(whole + 1);
    transcript.workedSinceWrite = true;
}

void PlainSettle() {
    FlushShown();
}

void PlainMove() {
    if (transcript.column != 1) {
        transcript.shown.push_back('\n');
        FlushShownLine();
        transcript.column = 1;
    }
}

int PlainColumn() {
    return transcript.column;
}

void PlainEndLine() {
    if (transcript.column == 1) return;
    transcript.shown.push_back('\n');
    FlushShown();
    transcript.column = 1;
}

Text PlainReadLine(bool echoed) {
    FlushShown();  // the prompt is on the screen before the keyboard is read
    static std::string raw;
    raw.clear();
    for (;;) {
        CheckBreak();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
        if (poll(fds, BreakWakeFd() >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
        if (BreakPending()) ActOnBreak();
        if (fds[0].revents == 0) continue;
        // One byte at a time, so that what follows the line stays for the next reader.
        char b = 0;
        const ssize_t n = read(STDIN_FILENO, &b, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || b == '\n') break;
        if (raw.size() < 4 * kTypedLineMax + 8) raw.push_back(b);
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (echoed) transcript.column = 1;
    return DecodeTyped(raw);
}

bool PlainKeyWaiting() {
    FlushShown();
    if (BreakPending()) return true;  // the break stands for a key, as Ctrl-Break queues one
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {BreakWakeFd(), POLLIN, 0}};
    const int n = poll(fds, BreakWakeFd() >= 0 ? 2 : 1, kKeyWaitMs);
    return BreakPending() || (n > 0 && fds[0].revents != 0);
}

void PlainFinish() {
    FlushShown();
}

#ifdef CALLLOG_IN_PROCESS
void ResetPlainConsoleForNextInput() {
    transcript = Transcript{};
}
#endif
