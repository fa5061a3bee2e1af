// The cause of a run-time error in words, on standard error: a tool run from cron or
// a script with its output thrown away still tells the operator what went wrong.
#include "report/failure.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "console/console.h"
#include "linefile.h"
#include "system/writeall.h"
#include "text/charset.h"

namespace {

// Empty until SetToolName is called; ToolName then falls back on the name the program was invoked
// by.
std::string toolName;
// This and the three below are one slot, not a list: a new note overwrites the one before, so
// FailureLine tells of the last.
std::string failedFile;
int failureCause = 0;
std::string failureWords;  // the cause, when given in words, in the locale's set
// Parts a run that noted a cause from one that noted none, for which FailureLine has only the
// error code to put in words.
bool noted = false;

// Kept apart from the errno values, which are positive, and from the causes -1 to -6 of failure.h;
// a cause added there must not take this number.
constexpr int kCauseInWords = -100;

// A text for the operator in both languages, UTF-8.
struct Words {
    const char* russian;
    const char* english;
};

// The result is still UTF-8; FailureLine converts the finished phrase to the locale's set.
std::string Say(const Words& words) {
    return OperatorReadsRussian() ? words.russian : words.english;
}

// The cause in words.
std::string CauseText(int cause, int code) {
    // One switch serves both kinds of cause, since the layer's own are negative and errno values
    // positive. The code matters only for ENOENT and EIO, where one errno stands for two different
    // failures.
    switch (cause) {
        case kCauseReadOnly:
            return Say(
                {"доступ запрещён (файл только для чтения)", "access denied (read-only file)"});
        case kCauseDirectory:
        case EISDIR:
            return Say({"доступ запрещён (это каталог)", "access denied (a directory)"});
        case kCauseNameExists:
            return Say({"доступ запрещён (файл с таким именем уже есть)",
                        "access denied (a file of that name exists)"});
        case kCauseNotAFile:
            return Say(
                {"доступ запрещён (это не обычный файл)", "access denied (not a regular file)"});
        case kCauseLink:
            return Say(
                {"доступ запрещён (это символическая ссылка)", "access denied (a symbolic link)"});
        case kCauseOpenHere:
            return Say({"доступ запрещён (файл уже открыт под другим именем)",
                        "access denied (the file is open under another name)"});
        case ENOENT:
            // ErrorOf has already looked at the parent directory: for "logs/a.txt" it gives
            // kPathNotFound when logs is missing, and kFileNotFound when only a.txt is.
            return code == kPathNotFound ? Say({"путь не найден", "path not found"})
                                         : Say({"файл не найден", "file not found"});
        case ENOTDIR:
            return Say({"путь не найден (в пути не каталог)",
                        "path not found (not a directory in the path)"});
        case ENAMETOOLONG:
            return Say({"путь не найден (слишком длинное имя)", "path not found (name too long)"});
        case ELOOP:
            return Say({"путь не найден (слишком много символических ссылок)",
                        "path not found (too many symbolic links)"});
        case EMFILE:
        case ENFILE:
            return Say({"слишком много открытых файлов", "too many open files"});
        case EACCES:
        case EPERM:
            return Say({"доступ запрещён", "access denied"});
        case EEXIST:
        case ENOTEMPTY:
            return Say({"доступ запрещён (имя уже занято)", "access denied (the name is taken)"});
        case ETXTBSY:
            return Say({"доступ запрещён (файл занят)", "access denied (file busy)"});
        case EXDEV:
            return Say({"нельзя переименовать на другую файловую систему",
                        "cannot rename to another file system"});
        case ENOSPC:
            return Say({"нет места на диске", "no space left on disk"});
        case EDQUOT:
            return Say({"исчерпана дисковая квота", "disk quota exceeded"});
        case EFBIG:
            return Say({"файл превысил допустимый размер", "file too large"});
        case EROFS:
            return Say({"файловая система только для чтения", "read-only file system"});
        case EIO:
            // ErrorOf chose between the two fault codes by its writing flag; the wording follows
            // that choice.
            return code == kWriteFault ? Say({"ошибка записи на устройство", "device write fault"})
                                       : Say({"ошибка чтения с устройства", "device read fault"});
        default:
            // An errno without words of its own keeps its number, so that it can still be looked
            // up: EINVAL on Linux gives "system error 22".
            return Say({"системная ошибка ", "system error "}) + std::to_string(cause);
    }
}

// The cause of an error that no system call gave: the tool used a file out of turn.
std::string CodeText(int code) {
    switch (code) {
        case kFileNotAssigned:
            return Say({"файлу не назначено имя", "no name bound to the file"});
        case kFileNotOpen:
            return Say({"файл не открыт", "file not open"});
        case kNotOpenForInput:
            return Say({"файл не открыт для чтения", "file not open for reading"});
        case kNotOpenForOutput:
            return Say({"файл не открыт для записи", "file not open for writing"});
        default:
            return Say({"ошибка ", "error "}) + std::to_string(code);
    }
}

std::string ToolName() {
    return toolName.empty() ? program_invocation_short_name : toolName;
}

// A code page 866 text as the locale shows it.
std::string Shown(const Text& text) {
    // The result is already in the locale's set, so callers join it to text that has been through
    // LocaleText and do not convert it again.
    std::string out;
    for (int i = 0; i < text.length; ++i) out += GlyphBytes(text.bytes[i]);
    return out;
}

}  // namespace

void NoteFailure(const std::string& hostPath, int cause) {
    // The strings are copied, so the caller's may go. failureWords may keep an older text, which
    // is not read unless the cause is kCauseInWords.
    failedFile = hostPath;
    failureCause = cause;
    noted = true;
}

void NoteFailureWords(const std::string& hostPath, std::string_view localeWords) {
    // The cause set here is what makes FailureLine use the words; a later NoteFailure with another
    // cause puts them out of use.
    NoteFailure(hostPath, kCauseInWords);
    failureWords = localeWords;
}

void SetToolName(std::string_view name) {
    toolName = name;
}

std::string FailureLine(int code) {
    // The name of the file is the host's own bytes, already in the locale's set.
    std::string line = ToolName();
    line += ": ";
    // With no file noted the line is just tool and cause. NoteFailure("log.txt", EACCES) gives
    // "<tool>: log.txt: access denied" for an English reader, whatever the code.
    if (noted && !failedFile.empty()) line.append(failedFile).append(": ");
    if (noted && failureCause == kCauseInWords) {
        // These words came in the locale's set, so they skip the conversion that the built-in
        // UTF-8 phrases need.
        line += failureWords;
    } else {
        line += LocaleText(noted ? CauseText(failureCause, code) : CodeText(code));
    }
    return line;
}

void TellFailure(int code) {
    if (ConsoleScreenIs(STDERR_FILENO)) return;
    const std::string line = FailureLine(code) + "\n";
    (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

std::string OperatorLine(const std::string& hostPath, std::string_view localeCause) {
    // The cause comes from the caller alone: the noted failure is neither read nor changed, so a
    // warning in mid-run leaves the final FailureLine as it was.
    std::string line = ToolName();
    line.append(": ").append(hostPath).append(": ").append(localeCause);
    return line;
}

void TellOperator(const std::string& hostPath, std::string_view localeCause) {
    if (ConsoleScreenIs(STDERR_FILENO)) return;
    const std::string line = OperatorLine(hostPath, localeCause) + "\n";
    (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}

void TellValueNotRead(const LineFile& settings, const Text& key, const Text& value, ValueForm form,
                      const Text& taken) {
    // The key without its "=".
    const Text name = MakeText(View(key).substr(0, View(key).find('=')));
    // Every form other than Date is worded as a number; a new ValueForm needs its own words here.
    const bool date = form == ValueForm::Date;
    std::string said;
    // The line number is linesRead as it stands, so this has to be called before a further line of
    // the settings is read.
    if (OperatorReadsRussian()) {
        // Only the fixed words pass through LocaleText; the value, the key and the value taken are
        // in the locale's set from Shown.
        said = LocaleText("строка " + std::to_string(settings.linesRead) + ": значение «");
        said += Shown(value) + LocaleText("» ключа ") + Shown(name);
        said += LocaleText(date ? " не дата; взято " : " не число; взято ") + Shown(taken);
    } else {
        said = "line " + std::to_string(settings.linesRead) + ": the value \"" + Shown(value);
        said += "\" of " + Shown(name) + (date ? " is not a date; " : " is not a number; ");
        said += Shown(taken) + " is taken";
    }
    TellOperator(settings.hostPath, said);
}

void TellNoneFound(std::initializer_list<Text> names) {
    std::string directory = ".";
    // With a null buffer getcwd allocates one of the right size, which must be freed here. If it
    // fails, "." stands for the directory.
    if (char* cwd = getcwd(nullptr, 0); cwd != nullptr) {
        directory = cwd;  // the host's bytes, in the locale's set
        std::free(cwd);
    }
    std::string said;
    const bool russian = OperatorReadsRussian();
    // One name reads "no A in the directory", two read "neither A nor B in the directory"; the
    // Russian opening already holds the directory, so only the English adds it at the end.
    if (names.size() == 1) {
        said = LocaleText(russian ? "в каталоге нет " : "no ") + Shown(*names.begin());
        if (!russian) said += " in the directory";
    } else {
        said = LocaleText(russian ? "в каталоге нет ни " : "neither ");
        bool first = true;
        for (const Text& name : names) {
            if (!first) said += LocaleText(russian ? ", ни " : " nor ");
            said += Shown(name);
            first = false;
        }
        if (!russian) said += " in the directory";
    }
    // The directory takes the place of the file name in the line.
    TellOperator(directory, said);
}
