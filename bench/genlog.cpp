// Writes a synthetic call log of about the given size to standard output: fixed
// columns, CR LF, dates over several years, durations, number fields with brackets,
// dashes and text behind them, about 10 % exact repeats of the line before and some
// '_' after the duration.
//
//   genlog MEGABYTES [--alternate | --sorted | --daily YYYY-MM-DD] [--start N]
//
// MEGABYTES may have a fraction (0.1 is 100 KB). --alternate makes every line's month
// differ from the line before (two months in turn, all old enough to be archived), the
// worst case for archive switching; --sorted writes the same lines grouped by month;
// --daily dates the calls over the 40 days up to that day, in order, as the log stands
// on the day of a daily run (the first nine days are due for their archive).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Random {
    std::uint64_t state;
    std::uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 16);
    }
    int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }
};

// Place names in code page 866: Москва, Тверь, Санкт-Петербург, Мобильный.
const std::vector<std::string> kPlaces = {
    "\x8C\xAE\xE1\xAA\xA2\xA0", "\x92\xA2\xA5\xE0\xEC",
    "\x91\xA0\xAD\xAA\xE2-\x8F\xA5\xE2\xA5\xE0\xA1\xE3\xE0\xA3",
    "\x8C\xAE\xA1\xA8\xAB\xEC\xAD\xEB\xA9", ""};

void Two(std::string& s, int v) {
    s.push_back(static_cast<char>('0' + v / 10 % 10));
    s.push_back(static_cast<char>('0' + v % 10));
}

void Digits(std::string& s, Random& r, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + r.Below(10)));
}

// One call record line (without its line end) for the given month and year (two digits),
// on the day given or, for 0, a day of the first 28.
void MakeLine(std::string& s, Random& r, int month, int year, int day = 0) {
    s.clear();
    Two(s, day != 0 ? day : 1 + r.Below(28));
    s.push_back('/');
    Two(s, month);
    s.push_back('/');
    Two(s, year);
    s.push_back(' ');
    Two(s, r.Below(24));
    s.push_back(':');
    Two(s, r.Below(60));
    s.push_back(':');
    Two(s, r.Below(60));
    s.push_back(' ');
    const int kind = r.Below(100);
    Two(s, kind < 2 ? 1 + r.Below(3) : 0);  // a few calls of hours
    s.push_back(':');
    Two(s, r.Below(kind < 30 ? 2 : 20));
    s.push_back(':');
    Two(s, r.Below(60));
    s.push_back(r.Below(20) == 0 ? '_' : ':');
    s += "  0";
    Digits(s, r, 1);
    s += "  ";
    Digits(s, r, 3);
    s.resize(40, ' ');
    const int number = r.Below(10);
    if (number < 4) {  // long distance: 8(AAA)BBB-CC-DD
        s += "8(";
        Digits(s, r, 3);
        s += ")";
        Digits(s, r, 3);
        s += "-";
        Digits(s, r, 2);
        s += "-";
        Digits(s, r, 2);
    } else if (number < 5) {  // international: 07 ...
        s += "07-";
        Digits(s, r, 2);
        s += " ";
        Digits(s, r, 6);
    } else {  // local: BBB-CC-DD
        Digits(s, r, 3);
        s += "-";
        Digits(s, r, 2);
        s += "-";
        Digits(s, r, 2);
    }
    const std::string& place =
        kPlaces[static_cast<std::size_t>(r.Below(static_cast<int>(kPlaces.size())))];
    if (!place.empty()) {
        s += "  ";
        s += place;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: genlog MEGABYTES [--alternate | --sorted] [--start N]\n");
        return 2;
    }
    const auto target = static_cast<long long>(std::strtod(argv[1], nullptr) * 1e6);
    bool alternate = false;
    bool sorted = false;
    std::time_t until = 0;  // the day of a daily log
    std::uint64_t start = 1;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a == "--alternate") alternate = true;
        if (a == "--sorted") sorted = true;
        if (a == "--start" && i + 1 < argc) start = std::strtoull(argv[++i], nullptr, 10);
        if (a == "--daily" && i + 1 < argc) {
            std::tm day{};
            if (std::sscanf(argv[++i], "%d-%d-%d", &day.tm_year, &day.tm_mon, &day.tm_mday) != 3) {
                std::fprintf(stderr, "genlog: --daily YYYY-MM-DD\n");
                return 2;
            }
            day.tm_year -= 1900;
            day.tm_mon -= 1;
            day.tm_hour = 12;
            until = timegm(&day);
        }
    }
    constexpr int kDailyDays = 40;
    Random r{start * 0x9E3779B97F4A7C15ULL + 1};
    std::string out;
    out.reserve(1 << 20);
    std::string line;
    std::string previous;
    long long written = 0;
    // Sorted: the first half of the size in the first month, the rest in the second.
    for (long long n = 0; written < target; ++n) {
        int month = 0;
        int year = 0;
        int day = 0;
        if (until != 0) {
            const long long back = kDailyDays - 1 - written * kDailyDays / (target + 1);
            const std::time_t when = until - static_cast<std::time_t>(back) * 86400;
            std::tm date{};
            gmtime_r(&when, &date);
            day = date.tm_mday;
            month = date.tm_mon + 1;
            year = date.tm_year % 100;
        } else if (alternate || sorted) {
            const bool second = sorted ? written >= target / 2 : (n % 2 == 1);
            month = second ? 4 : 3;
            year = 22;
        } else {
            // Months spread over 2021 to 2026, in the order a logger would write them.
            const long long step = written * 72 / (target + 1);
            month = static_cast<int>(step % 12) + 1;
            year = 21 + static_cast<int>(step / 12);
        }
        if (!previous.empty() && !alternate && !sorted && r.Below(10) == 0) {
            line = previous;  // an exact repeat of the line before
        } else {
            MakeLine(line, r, month, year, day);
        }
        out += line;
        out += "\r\n";
        written += static_cast<long long>(line.size()) + 2;
        previous = line;
        if (out.size() >= (1U << 20)) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
            out.clear();
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
