// Application-bundle mutations: the one file operation on an application bundle that the
// application, its self-update or the relauncher cannot do with their own rights. The gate
// (WardkeepPolicy) judges the request and opens what it names; this file only acts on that.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ThreadSet.h"
#include "Wardkeep.h"
#include "base/FileDescriptor.h"
#include "base/Uuid.h"

namespace tandrel {

namespace {

using Mutation = PrivilegedApplicationBundleMutation;

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The tools get the objects the daemon opened as their descriptors 3 and 4.
constexpr const char* kFirstDescriptor = "/proc/self/fd/3";
constexpr const char* kSecondDescriptor = "/proc/self/fd/4";

}  // namespace

void Wardkeep::performApplicationBundleMutation(std::string requestData, MutationReply reply) {
    auto self = shared_from_this();
    try {
        commandThreads_.spawn([self, requestData, reply] { self->applyApplicationBundleMutation(requestData, reply); });
    } catch (const std::system_error&) {
        // No worker to hand it to: the request is done on the connection's own thread.
        applyApplicationBundleMutation(requestData, std::move(reply));
    }
}

void Wardkeep::applyApplicationBundleMutation(const std::string& requestData, MutationReply reply) {
    auto reject = [&] { reply(78, std::string(kMutationRejected)); };
    if (requestData.size() > PrivilegedApplicationBundleRequest::maximumEncodedBytes) return reject();
    auto request = PrivilegedApplicationBundleRequest::decodeJSON(requestData);
    if (!request || request->protocolVersion != PrivilegedApplicationBundleRequest::currentProtocolVersion) return reject();
    auto admitted = gate_.admitMutation(*request);
    if (!admitted) {
        if (admitted.error().empty()) return reject();
        return reply(78, std::string(kMutationRejected) + ": " + admitted.error());
    }
    performAdmittedMutation(std::move(*admitted), std::move(reply));
}

void Wardkeep::performAdmittedMutation(AdmittedMutation mutation, MutationReply reply) {
    auto done = [&](bool succeeded) {
        if (succeeded) reply(0, "");
        else reply(1, std::string(kMutationFailed));
    };
    const int folder = mutation.folder();
    const char* name = mutation.name().c_str();
    switch (mutation.kind()) {
        case Mutation::stage: {
            // The destination is made here, new (a name that is taken, by anything, is refused),
            // and the copy goes into that very folder; the source is read with the caller's rights.
            if (::mkdirat(folder, name, 0700) != 0) {
                if (errno == EEXIST) return reply(78, std::string(kMutationRejected));
                return reply(1, std::string(kStagingFailed));
            }
            auto destination = std::make_shared<FileDescriptor>(
                ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat made {};
            if (!destination->valid() || ::fstat(destination->get(), &made) != 0)
                return reply(1, std::string(kStagingFailed));
            ProcessLaunch launch;
            launch.descriptors = {mutation.source(), destination->get()};
            launch.realUser = mutation.caller();
            auto kept = std::make_shared<AdmittedMutation>(std::move(mutation));
            return runStagingProcess(
                layout_.dittoPath, {kFirstDescriptor, kSecondDescriptor},
                [kept, destination, made, reply](std::int32_t status, std::string message) {
                    if (status != 0) {
                        // A failed copy leaves nothing behind, but only when the name still holds
                        // the folder made for it.
                        struct stat now {};
                        if (::fstatat(kept->folder(), kept->name().c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                            now.st_dev == made.st_dev && now.st_ino == made.st_ino)
                            removeTree(kept->folder(), kept->name().c_str());
                    }
                    reply(status, std::move(message));
                },
                launch);
        }
        case Mutation::removeAcceptedQuarantine: {
            ProcessLaunch launch;
            launch.descriptors = {mutation.source()};
            auto kept = std::make_shared<AdmittedMutation>(std::move(mutation));
            return runStagingProcess(
                layout_.xattrPath, {"-dr", "com.apple.quarantine", kFirstDescriptor},
                [kept, reply](std::int32_t status, std::string message) { reply(status, std::move(message)); }, launch);
        }
        case Mutation::backupInstalled:
        case Mutation::promoteStaged:
        case Mutation::restoreBackup:
        case Mutation::keepAside:
            // Moves without replacing: a destination that exists (a bundle, a file, an empty
            // folder, a link) fails.
            return done(::renameat2(folder, name, folder, mutation.relatedName().c_str(), RENAME_NOREPLACE) == 0);
        case Mutation::removeStaging:
        case Mutation::removePriorBackup:
        case Mutation::removeFailedTarget:
            return done(removeTree(folder, name));
    }
}

void Wardkeep::runStagingProcess(const std::string& toolPath, const std::vector<std::string>& arguments,
                                 MutationReply reply, const ProcessLaunch& launch) {
    const std::map<std::string, std::string> environment{
        {"LANG", "C"}, {"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
    runProcess("bundle-semantic-" + asciiLower(Uuid::random().text()), toolPath, arguments, environment, std::nullopt,
               [reply = std::move(reply)](std::int32_t status, std::string, std::string) {
                   reply(status, status == 0 ? std::string() : std::string(kStagingFailed));
               },
               launch);
}

}  // namespace tandrel
