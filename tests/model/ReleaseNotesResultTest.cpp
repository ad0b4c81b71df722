/*
 * Checks the JSON form of release notes results and of the update context, and the evidence
 * helpers that collect lines while logging them. Records are encoded, decoded and compared as
 * whole values, with the expected text spelled out for the smallest ones. The logging test swaps
 * the current sink for one that keeps its lines in memory.
 */
#include "model/ReleaseNotesResult.h"

#include "base/Json.h"
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace tandrel {
namespace {

class CollectingSink final : public LogSink {
public:
    void writeLine(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        // The lock covers the copy, so the caller gets a list of its own that later log lines
        // cannot change.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

template <class R>
std::expected<R, JsonError> decode(std::string_view text) {
    return decodeRecordText<R>(text, DateEncoding::secondsSince2001);
}

TEST(ReleaseNotesResult, JsonForm) {
    const ReleaseNotesResult empty{std::nullopt, std::nullopt, ReleaseNotesSourceType::mas, false, 0.5, {}, std::nullopt};
    const auto text = encodeRecordText(empty, DateEncoding::secondsSince2001);
    // Members come out in alphabetical order and absent optionals are left out, so the text can be
    // compared as a whole.
    EXPECT_EQ(*text, R"({"confidence":0.5,"evidence":[],"sourceType":"mas","versionMatched":false})");
    EXPECT_EQ(decode<ReleaseNotesResult>(*text), empty);

    const ReleaseNotesResult full{"Notes\nline", Url::parse("https://ex.test/n"), ReleaseNotesSourceType::vendor, true,
                                  1.0, {"a", "b"}, "why"};
    EXPECT_EQ(decode<ReleaseNotesResult>(*encodeRecordText(full, DateEncoding::secondsSince2001)), full);
    // Evidence is an ordered list: the same two entries swapped make a different result.
    ReleaseNotesResult reordered = full;
    std::swap(reordered.evidence[0], reordered.evidence[1]);
    EXPECT_NE(reordered, full);

    // In order: an unaccepted source name, a name with a capital, a missing evidence list, and a
    // notesURL that is no address. The last shows that an optional member is refused when
    // malformed, not treated as absent.
    for (const char* bad : {R"({"sourceType":"appStore","versionMatched":true,"confidence":1,"evidence":[]})",
                            R"({"sourceType":"Sparkle","versionMatched":true,"confidence":1,"evidence":[]})",
                            R"({"sourceType":"mas","versionMatched":true,"confidence":1})",
                            R"({"sourceType":"mas","versionMatched":true,"confidence":1,"evidence":[],"notesURL":"x"})"})
        EXPECT_FALSE(decode<ReleaseNotesResult>(bad).has_value()) << bad;
}

TEST(ReleaseNotesResult, SourceMetadataAndContext) {
    EXPECT_EQ(*encodeRecordText(ReleaseNotesSourceMetadata{}, DateEncoding::secondsSince2001), "{}");
    EXPECT_EQ(decode<ReleaseNotesSourceMetadata>("{}"), ReleaseNotesSourceMetadata{});

    // google_update is the written spelling of googleUpdate, the file address becomes a plain
    // path, and a null teamId is accepted.
    const auto context = decode<AppUpdateContext>(
        R"({"appName":"A","bundleId":"com.a","updateSourceType":"google_update","allowsPrerelease":false,
            "installLocation":"file:///Applications/A.app","teamId":null,
            "sourceMetadata":{"appStoreID":42,"homebrewToken":"a"}})");
    ASSERT_TRUE(context.has_value()) << context.error().description();
    EXPECT_EQ(context->updateSourceType, AppSourceType::googleUpdate);
    EXPECT_EQ(context->installLocation, std::filesystem::path("/Applications/A.app"));
    EXPECT_EQ(context->sourceMetadata.appStoreID, 42);
    EXPECT_EQ(decode<AppUpdateContext>(*encodeRecordText(*context, DateEncoding::secondsSince2001)), *context);
    EXPECT_FALSE(decode<AppUpdateContext>(
                     R"({"appName":"A","bundleId":"com.a","updateSourceType":"googleUpdate","allowsPrerelease":false,
                         "sourceMetadata":{}})")
                     .has_value());
}

TEST(ReleaseNotesResult, EvidenceLinesAreKeptAndLogged) {
    auto sink = std::make_shared<CollectingSink>();
    // The previous sink is put back before the first assertion, because a failing ASSERT returns
    // from the test and would leave this sink installed for later ones.
    const auto previous = setLogSink(sink);
    std::vector<std::string> evidence;
    acceptEvidence(evidence, "version 2.0 found");
    rejectEvidence(evidence, "");
    appendEvidence(evidence, "two\nlines");
    recordEvidence(evidence, "x", "Checked", UpdateLogLevel::warning);
    setLogSink(previous);

    // Evidence keeps its line break, while the log shows a space in its place, so that the entry
    // stays on one log line.
    EXPECT_EQ(evidence, (std::vector<std::string>{"Accepted: version 2.0 found", "Rejected: ", "two\nlines", "Checked: x"}));
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("] INFO  [ReleaseNotes] Accepted: version 2.0 found\n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] DEBUG [ReleaseNotes] Rejected: \n"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[ReleaseNotes] two lines\n"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("] WARN  [ReleaseNotes] Checked: x\n"), std::string::npos) << lines[3];
}

}  // namespace
}  // namespace tandrel
