// A test program that drives the console and the fail-stop check from its arguments,
// one step per argument, so that tests can watch the layer as a tool uses it:
//   text:T  line:T  (UTF-8, shown as code page 866)   bytes:HEX   move:C,R   clear
//   shown:T  shownbytes:HEX (the text made ready for the console first, then written)
//   read (a keyboard line, then shown as "[line]")   wait (KeyWaiting until true)
//   poll:N (KeyWaiting N times, then shown as "[T of N]" with T the true answers)
//   fail:N  other:N (two check sites)   end:N   sleep:MS
#include <unistd.h>

#include <string>
#include <string_view>

#include "linefile.h"

namespace {

Text FromUtf8(std::string_view utf8) {
    std::string cp;
    if (!Utf8ToCp866(utf8, cp)) cp.assign(1, '?');
    return MakeText(cp);
}

Text FromHex(std::string_view hex) {
    Text t;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size() && t.length < kMaxText; i += 2) {
        t.bytes[t.length++] = static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    return t;
}

}  // namespace

int Number(std::string_view s) {
    int n = 0;
    for (const char c : s) {
        if (c >= '0' && c <= '9') n = n * 10 + (c - '0');
    }
    return n;
}

int main(int argc, char** argv) {
    StartProgram();
    for (int i = 1; i < argc; ++i) {
        const std::string_view step(argv[i]);
        const std::size_t colon = step.find(':');
        const std::string_view verb = step.substr(0, colon);
        const std::string_view arg = colon == std::string_view::npos ? "" : step.substr(colon + 1);
        if (verb == "text") {
            WriteText(ConsoleOut, FromUtf8(arg));
        } else if (verb == "line") {
            WriteLine(ConsoleOut, FromUtf8(arg));
        } else if (verb == "bytes") {
            WriteText(ConsoleOut, FromHex(arg));
        } else if (verb == "shown") {
            WriteText(ConsoleOut, ForConsole(FromUtf8(arg)));
        } else if (verb == "shownbytes") {
            WriteText(ConsoleOut, ForConsole(FromHex(arg)));
        } else if (verb == "move") {
            const std::size_t comma = arg.find(',');
            MoveCursor(Number(arg.substr(0, comma)), Number(arg.substr(comma + 1)));
        } else if (verb == "clear") {
            ClearScreen();
        } else if (verb == "read") {
            Text line;
            ReadLine(ConsoleIn, line);
            WriteLine(ConsoleOut, Join(Cp866("["), line, Cp866("]")));
        } else if (verb == "wait") {
            while (!KeyWaiting()) {
            }
        } else if (verb == "poll") {
            const int calls = Number(arg);
            int waiting = 0;
            for (int n = 0; n < calls; ++n) waiting += KeyWaiting() ? 1 : 0;
            WriteLine(ConsoleOut, Join(Cp866("["), IntToText(Wrap16(waiting)), Cp866(" of "),
                                       IntToText(Wrap16(calls)), Cp866("]")));
        } else if (verb == "fail") {
            Check(Number(arg));
        } else if (verb == "other") {
            const int code = Number(arg);
            Check(code);
        } else if (verb == "end") {
            EndProgram(Number(arg));
        } else if (verb == "sleep") {
            usleep(static_cast<useconds_t>(Number(arg)) * 1000U);
        }
    }
    EndProgram(0);
}
