/*
 * Reads journals into records, frames records into bytes, and rewrites a journal of the second
 * format in the first. Parse and Framed share one layout, so encoding what Parse returned gives
 * back the whole part of the journal. InFirstFormat sends each payload through Fields, which
 * consumes its view from the front, so the order of the reads is the order of the fields. A failed
 * read is remembered in ok, which lets a record be read through and checked once.
 */
#include <stdexcept>

#include "journal_forge.h"

namespace journal_forge {

namespace {

constexpr std::string_view kSecond = "CLJ2";
constexpr std::string_view kFirst = "CLJ1";
constexpr std::size_t kSample = 4096;

std::uint64_t Hash(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : bytes) {
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and
        // change the upper bits of the hash too.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// Needs 8 bytes, which the callers check first. The lowest byte comes first: 2C 01 and six zeros
// give 0x2C + 0x100 = 300.
std::uint64_t NumberAt(std::string_view bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return v;
}

}  // namespace

std::uint64_t Fields::Number() {
    if (rest.size() < 8) {
        ok = false;
        return 0;
    }
    const std::uint64_t v = NumberAt(rest);
    rest.remove_prefix(8);
    return v;
}

std::string Fields::Bytes() {
    const std::uint64_t n = Number();
    // The length is compared with what is left before anything is taken, so a huge value cannot
    // reach past the payload.
    if (!ok || n > rest.size()) {
        ok = false;
        return {};
    }
    std::string s(rest.substr(0, n));
    rest.remove_prefix(n);
    return s;
}

void PutNumber(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutBytes(std::string& out, std::string_view bytes) {
    PutNumber(out, bytes.size());
    out.append(bytes);
}

Journal Parse(std::string_view bytes) {
    Journal j;
    j.first = bytes.starts_with(kFirst);
    if (!j.first && !bytes.starts_with(kSecond)) return j;
    std::size_t at = kSecond.size();
    while (bytes.size() - at >= 9) {
        const std::uint64_t length = NumberAt(bytes.substr(at + 1));
        // Subtracting from the bytes left avoids a sum that a huge length could overflow. With 30
        // bytes left, the first test allows lengths up to 21 and the second, which keeps 8 for the
        // hash, up to 13.
        if (length > bytes.size() - at - 9 || bytes.size() - at - 9 - length < 8) break;
        const std::string_view whole = bytes.substr(at, 9 + length);
        if (NumberAt(bytes.substr(at + 9 + length)) != Hash(whole)) break;
        j.records.push_back({bytes[at], std::string(whole.substr(9))});
        at += 9 + length + 8;
    }
    j.whole = at;
    return j;
}

std::string Framed(const Record& record) {
    std::string out(1, record.type);
    PutNumber(out, record.payload.size());
    out += record.payload;
    // The hash is computed before PutNumber appends it, so it covers type, length and payload. A
    // payload of 5 bytes makes a frame of 22.
    PutNumber(out, Hash(out));
    return out;
}

std::string Encode(const Journal& journal) {
    std::string out(journal.first ? kFirst : kSecond);
    for (const Record& r : journal.records) out += Framed(r);
    return out;
}

std::string InFirstFormat(std::string_view journal, std::uint64_t device,
                          const std::function<std::string(const std::string&)>& oldText) {
    const Journal second = Parse(journal);
    if (second.first || journal.size() < kSecond.size()) return std::string(journal);
    Journal first;
    first.first = true;
    // Takes three numbers from the input and writes two. The calls must stand where the identity
    // stands in the payload, or the later fields are read from the wrong place.
    const auto identity = [device](Fields& in, std::string& out) {
        const std::uint64_t inode = in.Number();
        in.Number();  // the generation
        in.Number();  // the birth time
        PutNumber(out, device);
        PutNumber(out, inode);
    };
    for (const Record& r : second.records) {
        Fields in{r.payload};
        std::string out;
        switch (r.type) {
            case 'T':
                out = r.payload;
                break;
            case 'A':
                PutBytes(out, in.Bytes());
                identity(in, out);
                PutNumber(out, in.Number());  // where it is cut back
                PutNumber(out, in.Number());  // its length
                PutBytes(out, in.Bytes());    // the bytes the cut removes
                break;
            case 'N':
                PutBytes(out, in.Bytes());
                break;
            case 'C': {
                const std::string log = in.Bytes();
                PutBytes(out, log);
                identity(in, out);
                PutBytes(out, in.Bytes());  // the temporary file
                std::string unnamed;        // whose identity the first format did not note
                // Read into a string that is thrown away, to move past these 24 bytes to the new
                // length.
                identity(in, unnamed);
                const std::uint64_t newLength = in.Number();
                const std::uint64_t passed = in.Number();
                PutNumber(out, newLength);
                PutNumber(out, passed);
                const std::string old = oldText(log);
                std::string sample;
                // The sample ends at the cut's end, at 4096 bytes or at the end of the old text,
                // whichever comes first. For a cut from 200 to 5000, an old text of 1000 bytes
                // gives 800. With no cut the sample is empty.
                if (passed > newLength && newLength < old.size()) {
                    sample =
                        old.substr(newLength, std::min<std::uint64_t>(kSample, passed - newLength));
                }
                PutNumber(out, sample.size());
                PutNumber(out, Hash(sample));
                break;
            }
            case 'F':
                throw std::runtime_error("a tail record has no first form here");
            case 'R':
                PutBytes(out, in.Bytes());
                identity(in, out);
                PutBytes(out, in.Bytes());
                break;
            default:
                throw std::runtime_error("an unknown record");
        }
        if (!in.ok) throw std::runtime_error("a record too short for its type");
        first.records.push_back({r.type, out});
    }
    // Bytes behind the last whole record are copied as they stand, so a torn end stays in the
    // result.
    return Encode(first) + std::string(journal.substr(second.whole));
}

}  // namespace journal_forge
