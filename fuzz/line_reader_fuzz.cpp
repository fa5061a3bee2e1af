// The line reader on any bytes in a file: AtEnd and ReadLine must give the lines of the
// reference reader, each without CR or 1Ah and at most 255 bytes, nothing behind the
// first 1Ah; the lines written back read the same, and a copy made in place or in runs
// holds the same bytes; appending behind the file cuts it at a mark of its last 128
// bytes and nowhere else.
//
// The first input byte chooses the variations: bit 0 puts the rest of the input astride
// the boundary of the reader's 64 KiB buffer (the second byte says how far before it),
// bit 1 reads the first line without an end test (as dupfind does), bit 2 asks AtEnd
// twice before every read, bit 3 appends as to an archive (on a line of its own).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "linefile.h"
#include "reference.h"
#include "tool_harness.h"

namespace {

constexpr std::size_t kReaderBuffer = 65536;
constexpr unsigned kAstride = 1;
constexpr unsigned kFirstWithoutEndTest = 2;
constexpr unsigned kAskTwice = 4;
constexpr unsigned kOnNewLine = 8;

Text NameOf(const std::string& file) {
    return MakeText(ScratchPath(file));
}

// Lines of lines of 99 bytes, cut to length.
std::string Filler(std::size_t length) {
    std::string line(99, 'f');
    line += "\r\n";
    std::string out;
    while (out.size() < length) out += line;
    out.resize(length);
    return out;
}

void ExpectLineRules(const Text& line) {
    const std::string_view v = View(line);
    Expect(v.size() <= kRefMaxLine, "a line over 255 bytes");
    Expect(v.find(kRefCR) == std::string_view::npos, "a CR in a line");
    Expect(v.find(kRefMark) == std::string_view::npos, "a 1Ah in a line");
}

// Reads the file to its end as the tools do: an end test before every line.
std::vector<std::string> ReadAll(const std::string& file, unsigned flags) {
    LineFile f;
    BindFile(f, NameOf(file));
    Expect(OpenRead(f) == 0, "OpenRead failed");
    std::vector<std::string> lines;
    Text line;
    if ((flags & kFirstWithoutEndTest) != 0) {
        Expect(ReadLine(f, line) == 0, "ReadLine failed");
        ExpectLineRules(line);
        lines.emplace_back(View(line));
    }
    for (;;) {
        const Checked<bool> end = AtEnd(f);
        Expect(end.error == 0, "AtEnd failed");
        if ((flags & kAskTwice) != 0) {
            const Checked<bool> again = AtEnd(f);
            Expect(again.error == 0 && again.value == end.value, "AtEnd moved the reader");
        }
        if (end.value) break;
        Expect(ReadLine(f, line) == 0, "ReadLine failed");
        ExpectLineRules(line);
        lines.emplace_back(View(line));
    }
    line = MakeText("left over");
    Expect(ReadLine(f, line) == 0 && Length(line) == 0, "ReadLine at the end gave a line");
    const Checked<bool> end = AtEnd(f);
    Expect(end.error == 0 && end.value, "AtEnd is false after a read at the end");
    Expect(CloseFile(f) == 0, "CloseFile of a read file failed");
    return lines;
}

// Copies the file to copy as the tools copy in place: each line where it stands in the
// reader's buffer, or runs of lines.
void CopyInPlace(const std::string& file, const std::string& copy, bool runs) {
    LineFile in;
    LineFile out;
    BindFile(in, NameOf(file));
    BindFile(out, NameOf(copy));
    Expect(OpenRead(in) == 0, "OpenRead failed");
    Expect(OpenRewrite(out) == 0, "OpenRewrite failed");
    for (;;) {
        const Checked<bool> end = AtEnd(in);
        Expect(end.error == 0, "AtEnd failed");
        if (end.value) break;
        if (runs) {
            LineRun run;
            Expect(ReadLines(in, run) == 0, "ReadLines failed");
            Expect(WriteLines(out, run) == 0, "WriteLines failed");
        } else {
            LineInPlace line;
            Expect(ReadLine(in, line) == 0, "ReadLine in place failed");
            Expect(WriteLine(out, line) == 0, "WriteLine in place failed");
        }
    }
    Expect(CloseFile(out) == 0, "CloseFile of a copy failed");
    Expect(CloseFile(in) == 0, "CloseFile of a read file failed");
}

void WriteAll(const std::string& file, const std::vector<std::string>& lines) {
    LineFile f;
    BindFile(f, NameOf(file));
    Expect(OpenRewrite(f) == 0, "OpenRewrite failed");
    for (const std::string& l : lines) Expect(WriteLine(f, MakeText(l)) == 0, "WriteLine failed");
    Expect(CloseFile(f) == 0, "CloseFile of a written file failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const unsigned flags = size > 0 ? data[0] : 0;
    std::size_t from = size > 0 ? 1 : 0;
    std::string bytes;
    if ((flags & kAstride) != 0 && size > 1) {
        bytes = Filler(kReaderBuffer - data[1]);
        from = 2;
    }
    bytes.append(reinterpret_cast<const char*>(data) + from, size - from);
    PrepareScratch({{"in", bytes}});

    std::vector<std::string> expected = ReferenceLines(bytes);
    if ((flags & kFirstWithoutEndTest) != 0 && expected.empty()) expected.emplace_back();
    const std::vector<std::string> lines = ReadAll("in", flags);
    Expect(lines == expected, "the lines differ from the reference reader's");
    std::size_t taken = 0;
    for (const std::string& l : lines) taken += l.size();
    Expect(taken <= bytes.find(kRefMark), "more bytes read than stand before the first 1Ah");

    // What is written is read back the same.
    WriteAll("copy", lines);
    Expect(ScratchRead("copy") == ReferenceWritten(lines), "WriteLine wrote other bytes");
    Expect(ReadAll("copy", 0) == lines, "the lines written read back otherwise");
    if ((flags & kFirstWithoutEndTest) == 0) {
        CopyInPlace("in", "inplace", false);
        Expect(ScratchRead("inplace") == ReferenceWritten(lines), "a copy in place differs");
        CopyInPlace("in", "inruns", true);
        Expect(ScratchRead("inruns") == ReferenceWritten(lines), "a copy in runs differs");
    }

    // A line appended behind the fuzzed file.
    const std::string added = lines.empty() ? std::string("added") : lines.front();
    LineFile f;
    BindFile(f, NameOf("in"));
    const bool onNewLine = (flags & kOnNewLine) != 0;
    Expect((onNewLine ? OpenAppendOnNewLine(f) : OpenAppend(f)) == 0, "OpenAppend failed");
    Expect(WriteLine(f, MakeText(added)) == 0, "WriteLine behind the text failed");
    Expect(CloseFile(f) == 0, "CloseFile after appending failed");
    const std::string base =
        onNewLine ? ReferenceAppendOnNewLine(bytes) : ReferenceAppendBase(bytes);
    Expect(ScratchRead("in") == base + added + "\r\n", "the appended file differs");
    return 0;
}
