// The line that says why a log was left as it was: its rewrite would have lost text.
#include "report/refusal.h"

#include <initializer_list>
#include <string>

#include "console/console.h"
#include "report/failure.h"
#include "text/charset.h"

namespace {

// The name is held twice: as code page 866 text for the console, and as the host's bytes for
// standard error.
struct Refusal {
    Text name;
    std::string hostPath;
    long line = 0;
    LostText what = LostText::LongLine;
    bool lineEndsInLf = false;
};
// Filled by NoteLostText and read by ShowRefusal, which Finish calls for kTextWouldBeLost; the
// note must come first.
Refusal refusal;

constexpr Text kFileWord = Cp866("Файл ");
// The leading space parts it from the file name on the console; ShowRefusal counts on it when it
// cuts the first byte of the operator's text.
constexpr Text kNotChanged = Cp866(" не изменён: строка ");
constexpr Text kLongerThan = Cp866(" длиннее 255 символов");
constexpr Text kLfOnly = Cp866(" (строки кончаются LF без CR?)");
constexpr Text kTextBehindMark = Cp866(": за меткой конца текста (1Ah) есть ещё текст");

}  // namespace

void NoteLostText(const Text& name, const std::string& hostPath, long line, LostText what,
                  bool lineEndsInLf) {
    refusal = {name, hostPath, line, what, lineEndsInLf};
}

// Runs while the console is still open. Finish reports nothing further after it, so this line
// replaces the "Runtime error" one.
void ShowRefusal() {
    static constexpr unsigned char kLineEnd[] = {'\r', '\n'};
    // A half-written line is ended first; at column 1 this would leave an empty line.
    if (ConsoleColumn() != 1) ConsoleShow(kLineEnd, sizeof kLineEnd);
    const Text number = MakeText(std::to_string(refusal.line));
    const Text& why = refusal.what == LostText::LongLine ? kLongerThan : kTextBehindMark;
    // Pointers, so that the texts are not copied into the list.
    for (const Text* piece : std::initializer_list<const Text*>{&kFileWord, &refusal.name,
                                                                &kNotChanged, &number, &why}) {
        ConsoleShow(piece->bytes.data(), piece->length);
    }
    if (refusal.lineEndsInLf) ConsoleShow(kLfOnly.bytes.data(), kLfOnly.length);
    ConsoleShow(kLineEnd, sizeof kLineEnd);
    // The same words for the operator on standard error, in the operator's language:
    // what stays of " не изменён...".
    std::string cause;
    if (OperatorReadsRussian()) {
        for (const Text* piece : std::initializer_list<const Text*>{&kNotChanged, &number, &why}) {
            for (int i = 0; i < piece->length; ++i) cause += GlyphBytes(piece->bytes[i]);
        }
        if (refusal.lineEndsInLf) {
            for (int i = 0; i < kLfOnly.length; ++i) cause += GlyphBytes(kLfOnly.bytes[i]);
        }
        // Drops the leading space of kNotChanged, since OperatorLine puts ": " before the cause.
        cause.erase(0, 1);
    } else {
        cause = "not changed: line " + std::to_string(refusal.line);
        cause += refusal.what == LostText::LongLine ? " longer than 255 characters"
                                                    : ": text behind the end-of-file mark (1Ah)";
        if (refusal.lineEndsInLf) cause += " (lines end in LF without CR?)";
    }
    TellOperator(refusal.hostPath, cause);
}
