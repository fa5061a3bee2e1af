// The journals of the tools as the tests read and write them: the records of either
// format, to forge a journal, to tear one, or to write one as the first format did.
//
// A journal is four bytes that name the format ("CLJ2", or "CLJ1" for the first one),
// then records: a type byte, the length of the payload (8 bytes, little-endian), the
// payload and a 64-bit FNV-1a hash of the three. Payloads are made of 8-byte numbers and
// byte strings (their length, then the bytes), each record's as the table at the top of
// common/durable/journal_format.h gives them. The forge reads and writes them on its own, not
// with the tools' code, so that bytes on disk that change fail the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace journal_forge {

struct Record {
    char type = 0;
    std::string payload;
};

struct Journal {
    bool first = false;  // of the first format
    std::vector<Record> records;
    std::size_t whole = 0;  // the bytes of the name and of the records that are whole
};

// The records up to the first that is torn; none when the bytes name no format.
Journal Parse(std::string_view bytes);

// The bytes of a journal: its name, then every record framed.
std::string Encode(const Journal& journal);

// One record framed, with its hash.
std::string Framed(const Record& record);

// A payload's fields, in order.
struct Fields {
    std::string_view rest;
    bool ok = true;
    std::uint64_t Number();
    std::string Bytes();
};
void PutNumber(std::string& out, std::uint64_t v);
void PutBytes(std::string& out, std::string_view bytes);

// A journal of the second format written as the first format wrote it: files named by
// the device given and their inode, no identity of a made file or of the temporary file,
// no bytes in front of an append, and each cut noted only by a sample of the old bytes
// from the cut on, taken from the old text of the log that oldText gives for its name.
// A journal with a tail record cannot be written so (its old bytes are not known here).
std::string InFirstFormat(std::string_view journal, std::uint64_t device,
                          const std::function<std::string(const std::string&)>& oldText);

}  // namespace journal_forge
