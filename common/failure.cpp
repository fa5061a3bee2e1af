// The cause of a run-time error in words, on standard error: a tool run from cron or
// a script with its output thrown away still tells the operator what went wrong.
#include "failure.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "charset.h"
#include "console.h"
#include "linefile.h"
#include "writeall.h"

namespace {

std::string toolName;
std::string failedFile;
int failureCause = 0;
std::string failureWords;  // the cause, when given in words, in the locale's set
bool noted = false;

constexpr int kCauseInWords = -100;

// The cause in words, UTF-8.
std::string CauseText(int cause, int code) {
    switch (cause) {
        case kCauseReadOnly:
            return "доступ запрещён (файл только для чтения)";
        case kCauseDirectory:
            return "доступ запрещён (это каталог)";
        case kCauseNameExists:
            return "доступ запрещён (файл с таким именем уже есть)";
        case ENOENT:
            return code == kPathNotFound ? "путь не найден" : "файл не найден";
        case ENOTDIR:
            return "путь не найден (в пути не каталог)";
        case ENAMETOOLONG:
            return "путь не найден (слишком длинное имя)";
        case ELOOP:
            return "путь не найден (слишком много символических ссылок)";
        case EMFILE:
        case ENFILE:
            return "слишком много открытых файлов";
        case EACCES:
        case EPERM:
            return "доступ запрещён";
        case EISDIR:
            return "доступ запрещён (это каталог)";
        case EEXIST:
        case ENOTEMPTY:
            return "доступ запрещён (имя уже занято)";
        case ETXTBSY:
            return "доступ запрещён (файл занят)";
        case EXDEV:
            return "нельзя переименовать на другую файловую систему";
        case ENOSPC:
            return "нет места на диске";
        case EDQUOT:
            return "исчерпана дисковая квота";
        case EFBIG:
            return "файл превысил допустимый размер";
        case EROFS:
            return "файловая система только для чтения";
        case EIO:
            return code == kWriteFault ? "ошибка записи на устройство"
                                       : "ошибка чтения с устройства";
        default:
            return "системная ошибка " + std::to_string(cause);
    }
}

// The cause of an error that no system call gave: the tool used a file out of turn.
std::string CodeText(int code) {
    switch (code) {
        case kFileNotAssigned:
            return "файлу не назначено имя";
        case kFileNotOpen:
            return "файл не открыт";
        case kNotOpenForInput:
            return "файл не открыт для чтения";
        case kNotOpenForOutput:
            return "файл не открыт для записи";
        default:
            return "ошибка " + std::to_string(code);
    }
}

}  // namespace

void NoteFailure(const std::string& hostPath, int cause) {
    failedFile = hostPath;
    failureCause = cause;
    noted = true;
}

void NoteFailureWords(const std::string& hostPath, std::string_view localeWords) {
    NoteFailure(hostPath, kCauseInWords);
    failureWords = localeWords;
}

void SetToolName(std::string_view name) {
    toolName = name;
}

std::string FailureLine(int code) {
    // The name of the file is the host's own bytes, already in the locale's set.
    std::string line = toolName.empty() ? program_invocation_short_name : toolName;
    line += ": ";
    if (noted && !failedFile.empty()) line.append(failedFile).append(": ");
    if (noted && failureCause == kCauseInWords) {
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

void TellOperator(const std::string& hostPath, std::string_view localeCause) {
    if (ConsoleScreenIs(STDERR_FILENO)) return;
    std::string line = toolName.empty() ? program_invocation_short_name : toolName;
    line.append(": ").append(hostPath).append(": ").append(localeCause).append("\n");
    (void)WriteAll(STDERR_FILENO, line.data(), line.size());
}
