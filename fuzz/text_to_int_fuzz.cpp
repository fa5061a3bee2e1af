// The number conversions on any text: TextToInt against the reference parser, the
// record fields of the text read as a call record line, and IntToText and TwoDigitText
// on the results, which TextToInt must read back unchanged. The first two bytes, taken
// as a 16-bit number, go through IntToText as well, so that every value is reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reference.h"
#include "text/text.h"
#include "tool_harness.h"

namespace {

constexpr int kFieldColumns[] = {kDayColumn,   kMonthColumn,   kYearColumn,
                                 kHoursColumn, kMinutesColumn, kSecondsColumn};

void ExpectRoundTrip(std::int16_t n) {
    const Text text = IntToText(n);
    Expect(View(text) == ReferenceIntToText(n), "IntToText differs from the decimal form");
    Expect(TextToInt(text) == n, "TextToInt does not read IntToText back");
    Expect(View(TwoDigitText(n)) == ReferenceTwoDigitText(n), "TwoDigitText differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Text text = MakeText(bytes);
    const std::string cut(bytes.substr(0, kRefMaxLine));
    Expect(View(text) == cut, "MakeText does not keep the first 255 bytes");

    const std::int16_t value = TextToInt(text);
    Expect(value == ReferenceTextToInt(cut), "TextToInt differs from the reference parser");
    ExpectRoundTrip(value);

    for (const int column : kFieldColumns) {
        const auto at = static_cast<std::size_t>(column);
        Expect(FieldValue(text, column) == ReferenceField(cut, at),
               "a record field differs from the reference");
        Expect(View(TailFrom(text, column)) == ReferenceTail(cut, at), "TailFrom differs");
    }

    if (size >= 2) {
        ExpectRoundTrip(
            static_cast<std::int16_t>(static_cast<std::uint16_t>(data[0] | data[1] << 8)));
    }
    return 0;
}
