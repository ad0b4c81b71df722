// A child process for the journal's crash test: saves the crash-test records number <first> to
// <last> of one operation through the real journal, one after another, and says on standard
// output "begin <n>" before each save and "end <n>" after it (each line one write, so a line is
// whole even when the process is killed). The test kills it wherever it likes.
//
//     JournalCrashWriter <journal root> <records folder> <operation id> <first> <last>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "recovery/DurableUpdateTransactionJournal.h"
#include "support/TransactionRecordFixtures.h"

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const auto operation = tandrel::Uuid::parse(argv[3]);
    if (!operation) return 2;
    const int first = std::atoi(argv[4]);
    const int last = std::atoi(argv[5]);
    tandrel::DurableUpdateTransactionJournal journal(argv[1]);
    for (int index = first; index <= last; ++index) {
        say("begin " + std::to_string(index));
        auto saved = journal.save(tandrel::test::crashTestRecord(argv[2], *operation, index));
        if (!saved) {
            say("fail " + std::to_string(index) + " " + saved.error().description());
            return 1;
        }
        say("end " + std::to_string(index));
    }
    return 0;
}
