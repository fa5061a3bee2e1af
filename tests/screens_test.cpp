// The tools on a terminal: the rows of the screen as the operator sees them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "screen.h"

namespace {

// A call of the date to the number, as a log's line with its line end.
std::string Call(const std::string& date, const std::string& number) {
    // Time, duration and tag are fixed, so the cases differ only in the number and the date. Dates
    // here are day/month/year: 11/04/24 is what leads to the archive name QU042024.tel below.
    return LogOf({CallLine({.date = date,
                            .time = " 10:00:00 ",
                            .duration = "00:05:00",
                            .tag = "  01  017",
                            .number = number})});
}

// Takes the day as year-month-day, unlike the day/month/year of the log lines; the other options
// keep their defaults.
ScreenOptions OnDay(const std::string& date) {
    ScreenOptions options;
    options.date = date;
    return options;
}

TEST(ToolScreens, CallarchWritesItsMessagesOnTheirRows) {
    const std::string heading =
        "Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)";
    const struct {
        const char* name;
        std::string dataTel;
        std::string quor;
        RowMap rows;
    } cases[] = {
        {.name = "both logs archive",
         .dataTel = Call("10/03/24", "8(495)1") + Call("10/04/24", "8(495)2") +
                    Call("19/05/24", "8(495)3"),
         .quor = Call("11/04/24", "8(812)4"),
         .rows = {{1, heading},
                  {3, "Немного подождите, идет архивация DataQUOR.txt..."},
                  {5, "Запись в файл: QU042024.tel - Ok"},
                  {6, "Следующая проверка будет через 0 дней."}}},
        {.name = "nothing archived",
         .dataTel = Call("19/05/24", "8(495)3"),
         .quor = "",
         .rows = {{1, heading},
                  {3, "Немного подождите, идет архивация Data.tel..."},
                  {4, " - Ok"},
                  {5, "Следующая проверка будет через 0 дней."}}},
        {.name = "no log",
         .dataTel = "",
         .quor = "",
         .rows = {{1, heading}, {2, " - Ok"}, {3, "Следующая проверка будет через 0 дней."}}},
    };
    for (const auto& c : cases) {
        Scratch scratch;
        // An empty string means that the log is not created, so the tool meets a missing file and
        // not one of zero length.
        if (!c.dataTel.empty()) scratch.Write("Data.tel", c.dataTel);
        if (!c.quor.empty()) scratch.Write("DataQUOR.txt", c.quor);
        Screen screen("callarch", scratch, OnDay("2024-05-20"));
        const ScreenEnd end = screen.Finish();
        EXPECT_EQ(end.exitCode, 0) << c.name;
        EXPECT_TRUE(end.modesRestored) << c.name;
        // The whole map is compared, so text on a row that the case does not list fails the test
        // too.
        EXPECT_EQ(Filled(screen), c.rows) << c.name;
        // The map is ordered by row, so its last key is the lowest filled row. The cursor must
        // stand right below it: on row 7 in the first case, on row 4 in the last. A case therefore
        // needs at least one row.
        EXPECT_EQ(screen.CursorRow(), c.rows.rbegin()->first + 1) << c.name;
    }
}

// Archives switched on every line: the terminal keeps up, getting far less than every
// switch message, and the screen ends as if it had drawn each.
TEST(ToolScreens, CallarchSwitchingOnEveryLineDrawsWhatStays) {
    std::string log;
    constexpr int kLines = 4000;
    // Even lines are of March and odd ones of April. The last index, 3999, is odd, which is why
    // the April archive is the one expected on row 5.
    for (int i = 0; i < kLines; ++i) log += Call(i % 2 == 0 ? "10/03/24" : "10/04/24", "8(495)1");
    Scratch scratch;
    scratch.Write("Data.tel", log);
    Screen screen("callarch", scratch, OnDay("2024-05-20"));
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(
        Filled(screen),
        (RowMap{{1, "Проверка базы переговоров на наличие старых записей (Разбивка по месяцам)"},
                {3, "Немного подождите, идет архивация Data.tel..."},
                {5, "Запись в файл: Dt042024.tel - Ok"},
                {6, "Следующая проверка будет через 0 дней."}}));
    // One such message is 44 bytes in UTF-8, 6 of them the cursor move, so 4000 make 176000 and
    // the limit below is 17600.
    const std::size_t everySwitch =
        kLines * std::string("\x1b[5;1HЗапись в файл: Dt042024.tel").size();
    EXPECT_LT(screen.received, everySwitch / 10);
}

TEST(ToolScreens, CallfixAndLocaldelWriteTheirRows) {
    Scratch scratch;
    scratch.Write("Data.tel", Call("10/03/23", "8(495)1"));
    {
        // The block ends this screen before the next tool starts on the same directory.
        Screen screen("callfix", scratch, OnDay("2024-05-20"));
        EXPECT_EQ(screen.Finish().exitCode, 0);
        EXPECT_EQ(Filled(screen), (RowMap{{3, "Немного подождите, идет коррекция 2000-го года и"},
                                          {4, "удаление разговоров малой продолжительности..."}}));
    }
    {
        Screen screen("localdel", scratch);
        EXPECT_EQ(screen.Finish().exitCode, 0);
        EXPECT_EQ(Filled(screen),
                  (RowMap{{1, "Удаление городских звонков. Немного подождите..."}}));
    }
    // With the log gone, the same tool must add the message on row 2 and still exit with 0.
    std::filesystem::remove(scratch.dir / "Data.tel");
    Screen screen("localdel", scratch);
    EXPECT_EQ(screen.Finish().exitCode, 0);
    EXPECT_EQ(Filled(screen), (RowMap{{1, "Удаление городских звонков. Немного подождите..."},
                                      {2, "Не найден файл Data.tel"}}));
}

// The rows that text fills from row on, in a window of columns.
RowMap Wrapped(int row, const std::string& utf8, int columns = 80) {
    RowMap rows;
    int inRow = 0;
    for (const char c : utf8) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character; any other byte starts one.
        // Columns count characters, each taken as one column wide.
        const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // The row changes only when a further character comes, so a text of exactly 80 characters
        // leaves no empty row behind it, and the later bytes of the 80th character stay on its
        // row.
        if (starts && inRow == columns) {
            ++row;
            inRow = 0;
        }
        rows[row].push_back(c);
        inRow += starts ? 1 : 0;
    }
    return rows;
}

TEST(ToolScreens, FilejoinWritesALineOfTwoLongNamesWholeAcrossTheRows) {
    Scratch scratch;
    scratch.Write("Data.tel", "A\r\n");
    scratch.Write("Second.tel", "B\r\n");
    // Names of 126 characters, the most a typed line holds, that find the two files.
    const auto padded = [](const std::string& name) {
        // Each "./" leaves the path pointing at the same file. It adds two characters, so only a
        // name of even length ends at exactly 126: 59 pairs before Data.tel, 58 before Second.tel.
        std::string typed;
        while (typed.size() + name.size() < 126) typed += "./";
        return typed + name;
    };
    const std::string first = padded("Data.tel");
    const std::string second = padded("Second.tel");
    ASSERT_EQ(first.size() + second.size(), 252U);
    Screen screen("filejoin", scratch);
    ASSERT_TRUE(screen.WaitForText("первого файла:"));
    screen.Type(first + "\r");
    ASSERT_TRUE(screen.WaitForText("второго файла:"));
    screen.Type(second + "\r");
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    RowMap rows = {{1, "******************** Объединение двух файлов *******************"}};
    // Each prompt is 27 characters, 153 with its name, and so takes two rows: 3 and 4, then 5 and
    // 6. Since merge keeps a row that is already there, the pieces must not share one.
    rows.merge(Wrapped(3, "Введите имя первого файла: " + first));
    rows.merge(Wrapped(5, "Введите имя второго файла: " + second));
    // 282 characters: three full rows and 42 on the fourth.
    rows.merge(Wrapped(7, "Файл " + second + " успешно добавлен в файл " + first));
    EXPECT_EQ(Filled(screen), rows);
    EXPECT_EQ(scratch.Read("Data.tel"), "A\r\nB\r\n");
}

// Shared by the typed and the piped run, which must look the same, with the file name shown after
// the prompt in both.
const RowMap kDupfindRows = {{1, "**************  Проверка на повторяющиеся записи **************"},
                             {3, "Введите имя файла, с которым хотите поработать: Data.tel"},
                             {5, "Файл с результатами - lalala.tmp"},
                             {6, "Файл с найденными повторами - povtors.tmp"}};

TEST(ToolScreens, DupfindWaitsForAKeyAndLeavesItForTheShell) {
    Scratch scratch;
    scratch.Write("Data.tel", "A\r\nA\r\nB\r\n");
    Screen screen("dupfind", scratch);
    ASSERT_TRUE(screen.WaitForText("поработать:"));
    screen.Type("Data.tel\r");
    // This name ends the last expected row, so the screen is compared only once that row has
    // arrived.
    ASSERT_TRUE(screen.WaitForText("povtors.tmp"));
    EXPECT_EQ(Filled(screen), kDupfindRows);
    // The key goes without Enter. It must end the wait yet stay unread, which the check of
    // leftInput below confirms.
    screen.Type("q");
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_TRUE(end.modesRestored);
    EXPECT_EQ(end.leftInput, "q");
    EXPECT_EQ(scratch.Read("lalala.tmp"), "A\r\nB\r\n");
    EXPECT_EQ(scratch.Read("povtors.tmp"), "A\r\n");
}

TEST(ToolScreens, NamesPipedInAreShownOnTheTerminal) {
    Scratch scratch;
    scratch.Write("Data.tel", "A\r\nA\r\nB\r\n");
    ScreenOptions options;
    options.inputFromFile = true;
    options.pipedInput = "Data.tel\n";
    Screen screen("dupfind", scratch, options);
    // Nothing is typed in this test: the name comes from the piped input, and the run has to end
    // without a key.
    const ScreenEnd end = screen.Finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(Filled(screen), kDupfindRows);
    EXPECT_EQ(scratch.Read("povtors.tmp"), "A\r\n");
}

}  // namespace
