// The tools in the locales an operator may have: UTF-8 and the single-byte Cyrillic sets
// that iconv knows. A name typed in the locale's set finds its file, whose name on disk
// is in that set too, without regard to case; the messages come out in the same set.
#include <iconv.h>
#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tool_run.h"

namespace {

struct Locale {
    std::string name;     // for LANG
    std::string charset;  // for iconv
};

const std::vector<Locale> kLocales = {
    {"ru_RU.KOI8-R", "KOI8-R"}, {"ru_RU.CP1251", "CP1251"}, {"ru_RU.ISO-8859-5", "ISO-8859-5"},
    {"ru_RU.CP866", "CP866"},   {"ru_RU.UTF-8", "UTF-8"},
};

// UTF-8 text in a character set.
std::string In(const std::string& charset, const std::string& utf8) {
    iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
    if (reinterpret_cast<std::intptr_t>(cd) == -1)
        throw std::runtime_error("no iconv for " + charset);
    std::string in = utf8;
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = in.data();
    std::size_t inLeft = in.size();
    char* op = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = iconv(cd, &ip, &inLeft, &op, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        throw std::runtime_error("not in " + charset + ": " + utf8);
    out.resize(out.size() - outLeft);
    return out;
}

std::string Cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) s += p;
    return s;
}

// The locales must be there: test.sh makes them with localedef.
void RequireLocale(const Locale& l) {
    const locale_t have = newlocale(LC_CTYPE_MASK, l.name.c_str(), nullptr);
    ASSERT_NE(have, nullptr) << "no locale " << l.name << ": localedef -i ru_RU -f "
                             << (l.charset == "CP866" ? "IBM866" : l.charset) << " " << l.name;
    freelocale(have);
}

RunResult RunIn(const std::string& tool, const Scratch& scratch, const Locale& l,
                const std::string& typed, std::vector<std::string> args = {}) {
    RunOptions options;
    options.input = typed;
    options.env = {"LANG=" + l.name};
    options.args = std::move(args);
    return RunTool(tool, scratch, options);
}

// Every Cyrillic letter, so that each one's way through the locale's set is tried.
const std::string kLower = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
const std::string kUpper = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ";

TEST(Locales, DupfindFindsTheTypedNameInTheLocalesSet) {
    for (const Locale& l : kLocales) {
        SCOPED_TRACE(l.name);
        RequireLocale(l);
        Scratch scratch;
        // On disk in lower case; typed in upper case, so the letters must be read right
        // for the case-blind match to find it.
        scratch.Write(In(l.charset, kLower + ".tel"), LogOf({"a", "a", "b"}));
        const std::string typed = In(l.charset, kUpper + ".TEL");
        const RunResult r = RunIn("dupfind", scratch, l, typed + "\n");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, In(l.charset,
                            "**************  Проверка на повторяющиеся записи **************\n\n"
                            "Введите имя файла, с которым хотите поработать: ") +
                             typed +
                             In(l.charset,
                                "\n\nФайл с результатами - lalala.tmp\n"
                                "Файл с найденными повторами - povtors.tmp\n"));
        ASSERT_TRUE(scratch.Exists("lalala.tmp")) << r.out;
        EXPECT_EQ(scratch.Read("lalala.tmp"), LogOf({"a", "b"}));
        EXPECT_EQ(scratch.Read("povtors.tmp"), LogOf({"a"}));

        // A name found in no case is named in the message as typed.
        const std::string missing = In(l.charset, "Нет такого.tel");
        const RunResult none = RunIn("dupfind", scratch, l, missing + "\n");
        EXPECT_EQ(none.exitCode, 0);
        EXPECT_TRUE(
            none.out.ends_with(In(l.charset, "Файл ") + missing + In(l.charset, " не найден!!!\n")))
            << none.out;
    }
}

TEST(Locales, FilejoinFindsBothTypedNamesAndNamesThemAsTyped) {
    for (const Locale& l : kLocales) {
        SCOPED_TRACE(l.name);
        RequireLocale(l);
        Scratch scratch;
        scratch.Write(In(l.charset, "Архив.tel"), LogOf({"old"}));
        scratch.Write(In(l.charset, "Новые " + kUpper + ".tel"), LogOf({"new"}));
        const std::string first = In(l.charset, "архив.tel");
        const std::string second = In(l.charset, "НОВЫЕ " + kLower + ".TEL");
        const RunResult r = RunIn("filejoin", scratch, l, Cat({first, "\n", second, "\n"}));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(r.out.ends_with(Cat({In(l.charset, "Файл "), second,
                                         In(l.charset, " успешно добавлен в файл "), first, "\n"})))
            << r.out;
        EXPECT_EQ(scratch.Read(In(l.charset, "Архив.tel")), LogOf({"old", "new"}));
        // No file was made under another name.
        EXPECT_EQ(scratch.Files().size(), 2U);
    }
}

TEST(Locales, ErrorLinesAreInTheLocalesSet) {
    for (const Locale& l : kLocales) {
        SCOPED_TRACE(l.name);
        RequireLocale(l);
        Scratch scratch;
        const std::string archive = In(l.charset, "Архив.tel");
        scratch.Write(archive, LogOf({"old"}));
        scratch.Write("B.tel", LogOf({"new"}));
        chmod(scratch.Path(archive).c_str(), 0444);
        const RunResult r = RunIn("filejoin", scratch, l, In(l.charset, "архив.tel") + "\nB.tel\n");
        EXPECT_EQ(r.exitCode, 5);
        // The file as it is named on disk, the cause in words.
        EXPECT_EQ(r.err, "filejoin: " + archive + ": " +
                             In(l.charset, "доступ запрещён (файл только для чтения)") + "\n");

        const RunResult refused = RunIn("localdel", scratch, l, "", {"-n"});
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_TRUE(refused.err.starts_with(In(l.charset, "localdel: неизвестный аргумент ")))
            << refused.err;
        EXPECT_TRUE(refused.err.ends_with(In(l.charset, "; см. man localdel\n"))) << refused.err;
        EXPECT_NE(refused.err.find("-n"), std::string::npos);
    }
}

}  // namespace
