/*
 * Checks the JSON layer from both sides: records become text or documents through toJson on a
 * JsonWriter, and come back through fromJson on a JsonReader. SampleRecord and its nested
 * SampleAction carry most of the tests; sample() builds a valid one, and a test then spoils or
 * varies one part and looks at the error's kind, path and message. Failures travel as
 * std::expected values, so a test asserts success or failure before it touches the value or the
 * error. The later tests hold the direct canonical writer, the splitting parser and the
 * entry-by-entry parser to what encodeJson and parseJson give for the same input.
 */
#include "base/Json.h"

#include "base/CanonicalJson.h"

#include "base/Dates.h"
#include "base/JsonStreaming.h"
#include "base/Uuid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <variant>

namespace tandrel {

enum class SampleSource { appStore, homebrew, googleUpdate };

// Ties each enumerator to its stored text, which lets reader.required and writer.set handle
// SampleSource like a built-in type. The match is on this text and not on the enumerator's name:
// "app_store" decodes, while "AppStore" is refused as dataCorrupted.
template <>
struct JsonEnumCases<SampleSource> {
    static constexpr std::string_view typeName = "SampleSource";
    static constexpr std::array cases = {
        std::pair{SampleSource::appStore, std::string_view("app_store")},
        std::pair{SampleSource::homebrew, std::string_view("homebrew")},
        std::pair{SampleSource::googleUpdate, std::string_view("google_update")},
    };
};

namespace {

// An enumeration with payloads, as stored records write them.
struct SampleAction {
    struct AppStore {
        // Empty when the key is absent or null; both are valid input for this case.
        std::optional<std::int64_t> appStoreID;
        bool operator==(const AppStore&) const = default;
    };
    struct Homebrew {
        std::string token;
        bool operator==(const Homebrew&) const = default;
    };
    struct Manual {
        bool operator==(const Manual&) const = default;
    };
    // AppStore comes first, so a default-built SampleAction is an AppStore without an ID. Equality
    // compares which alternative is held before it compares the contents.
    std::variant<AppStore, Homebrew, Manual> value;
    bool operator==(const SampleAction&) const = default;

    static std::expected<SampleAction, JsonError> fromJson(const JsonReader& reader) {
        // The index returned is the position in this list, so the order here and the case numbers
        // of the switch must change together.
        auto found = reader.singleCase({"appStore", "runHomebrewCommand", "manualUpdate"});
        if (!found) return std::unexpected(found.error());
        switch (found->index) {
            case 0: {
                // The result has two layers: the outer one fails if a value is present but is no
                // integer, the inner one is empty if there is none. That is why *id below is still
                // an optional.
                auto id = found->payload.optional<std::int64_t>("appStoreID");
                if (!id) return std::unexpected(id.error());
                return SampleAction{AppStore{*id}};
            }
            case 1: {
                auto token = found->payload.required<std::string>("token");
                if (!token) return std::unexpected(token.error());
                return SampleAction{Homebrew{*token}};
            }
            // Index 2, manualUpdate, has no fields to read. A payload that is not an object, as in
            // {"manualUpdate":1}, is still a typeMismatch at action.manualUpdate; since this
            // branch never looks at the payload, that error has to come out of singleCase.
            default: return SampleAction{Manual{}};
        }
    }
    void toJson(JsonWriter& writer) const {
        if (const auto* appStore = std::get_if<AppStore>(&value)) {
            // The payload gets a writer of its own, created with the outer writer's date encoding
            // so that nested values follow the same choice as the record around them.
            JsonWriter payload(writer.dateEncoding());
            payload.set("appStoreID", appStore->appStoreID);
            writer.set("appStore", std::move(payload).json());
        } else if (const auto* brew = std::get_if<Homebrew>(&value)) {
            writer.set("runHomebrewCommand", JsonWriter().set("token", brew->token).json());
        } else {
            // A case without fields is written as an empty object and not as null, because the
            // reader expects an object under the case key.
            writer.set("manualUpdate", nlohmann::json::object());
        }
    }
};

// The order of the fields matters: fromJson fills the record by position, so a field added or
// moved here has to be added or moved there too.
struct SampleRecord {
    std::string name;
    std::optional<std::string> note;
    // Seconds since 1970, with the fraction kept in the double. The date encoding only changes the
    // written form: under secondsSince2001 a value of kSeconds1970To2001 + 10 is written as 10.0.
    double modified = 0;
    std::optional<double> checked;
    SampleSource source = SampleSource::appStore;
    std::vector<std::string> tags;
    std::map<std::string, std::string> payload;
    SampleAction action;
    double confidence = 1;
    // Doubles are compared exactly, with no tolerance, which is what makes the round-trip tests
    // strict. A record holding NaN would not even equal itself.
    bool operator==(const SampleRecord&) const = default;

    static std::expected<SampleRecord, JsonError> fromJson(const JsonReader& reader) {
        // The version is checked before any field, so a document of an unknown version reports
        // that and not some field that happens to differ. Versions 1 and 2 are read by the same
        // code below.
        if (auto version = reader.schemaVersion({1, 2}); !version) return std::unexpected(version.error());
        SampleRecord record;
        // The fields are all read before any result is looked at. Which error gets reported is
        // therefore decided by the order of the list in the loop below and not by the order of
        // these calls.
        auto name = reader.required<std::string>("name");
        auto note = reader.optional<std::string>("note");
        auto modified = reader.date("modified");
        auto checked = reader.optionalDate("checked");
        auto source = reader.required<SampleSource>("source");
        auto tags = reader.required<std::vector<std::string>>("tags");
        auto payload = reader.required<std::map<std::string, std::string>>("payload");
        auto action = reader.required<SampleAction>("action");
        auto confidence = reader.required<double>("confidence");
        // Each entry is null for a field that was read, or points to the error inside that field's
        // result; the first non-null one is returned as a copy. With {"schemaVersion":1} alone,
        // several required fields are missing and "name" is reported because it stands first. A
        // new field needs an entry here, or its failed result would be dereferenced below.
        for (const JsonError* error : {name ? nullptr : &name.error(), note ? nullptr : &note.error(),
                                       modified ? nullptr : &modified.error(), checked ? nullptr : &checked.error(),
                                       source ? nullptr : &source.error(), tags ? nullptr : &tags.error(),
                                       payload ? nullptr : &payload.error(), action ? nullptr : &action.error(),
                                       confidence ? nullptr : &confidence.error()})
            if (error != nullptr) return std::unexpected(*error);
        // Dereferencing is allowed only because the loop above has returned for any failed field.
        // For note and checked the star removes just the error layer and leaves an optional that
        // may be empty.
        return SampleRecord{*name, *note, *modified, *checked, *source, *tags, *payload, *action, *confidence};
    }
    void toJson(JsonWriter& writer) const {
        // New records carry version 2, though version 1 is still read. The order of the calls does
        // not show in the text, where keys come out sorted: "action" first, "tags" last.
        writer.set("schemaVersion", 2)
            .set("name", name)
            .set("note", note)
            .date("modified", modified)
            .date("checked", checked)
            .set("source", source)
            .set("tags", tags)
            .set("payload", payload)
            .set("action", action)
            .set("confidence", confidence);
    }
};

// A valid record that leaves note and checked empty, so their keys are missing from its encoded
// form. The slash in the name, the two-byte letter in the tags, the nanoseconds in the date and
// 0.1 each exercise a detail of the text format.
SampleRecord sample() {
    SampleRecord record;
    record.name = "Example/App";
    record.modified = instantFromTimespec(1'700'000'000, 123'456'789);
    record.source = SampleSource::googleUpdate;
    record.tags = {"a", "ü"};
    record.payload = {{"archCompatible", "true"}};
    record.action = SampleAction{SampleAction::Homebrew{"example"}};
    record.confidence = 0.1;
    return record;
}

// For text known to be valid JSON only: the result is dereferenced without a check.
nlohmann::json parsed(std::string_view text) { return *parseJson(text); }

TEST(Json, RecordsRoundTripExactlyUnderEachDateEncoding) {
    SampleRecord record = sample();
    // 2001 began 978,307,200 seconds after 1970, so this instant lies about 578 million seconds
    // before it. Doubles near 400 million are 2^-24 apart but near 578 million 2^-23, so a plain
    // subtraction can lose the last bit, and adding the offset back would then give a different
    // number.
    record.checked = instantFromTimespec(400'000'000, 987'654'321);  // before 1985: the hard case
    for (DateEncoding encoding : {DateEncoding::secondsSince2001, DateEncoding::secondsSince1970}) {
        auto text = encodeRecordText(record, encoding);
        ASSERT_TRUE(text) << text.error().description();
        // Searches the whole text, so it also relies on sample() holding no string with these four
        // letters in it.
        EXPECT_EQ(text->find("null"), std::string::npos);
        EXPECT_EQ(text->find("\"note\""), std::string::npos);  // absent optional left out
        auto back = decodeRecordText<SampleRecord>(*text, encoding);
        ASSERT_TRUE(back) << back.error().description();
        EXPECT_EQ(*back, record);  // dates compare exactly
    }
    // Keys sorted at every level, compact, "/" unescaped.
    SampleRecord small = sample();
    // A date ten seconds into 2001 gives a short, predictable number; it is written as 10.0 and
    // not 10 because it is a floating-point value.
    small.modified = kSeconds1970To2001 + 10;
    EXPECT_EQ(*encodeRecordText(small, DateEncoding::secondsSince2001),
              R"({"action":{"runHomebrewCommand":{"token":"example"}},"confidence":0.1,"modified":10.0,)"
              R"("name":"Example/App","payload":{"archCompatible":"true"},"schemaVersion":2,)"
              R"("source":"google_update","tags":["a","ü"]})");
}

TEST(Json, Iso8601DatesAreWholeSecondsAndRefuseFractions) {
    SampleRecord record = sample();
    // Noon UTC on 10 January 2024, a whole number of seconds, since the expected text has no place
    // for a fraction.
    record.modified = 1704888000.0;
    auto encoded = encodeRecord(record, DateEncoding::iso8601);
    EXPECT_EQ(encoded["modified"], "2024-01-10T12:00:00Z");
    EXPECT_EQ(decodeRecord<SampleRecord>(encoded, DateEncoding::iso8601)->modified, 1704888000.0);

    // The value still has the right type, a string, so the refusal is dataCorrupted and not
    // typeMismatch.
    encoded["modified"] = "2024-01-10T12:00:00.5Z";
    auto refused = decodeRecord<SampleRecord>(encoded, DateEncoding::iso8601);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().path, "modified");
    EXPECT_EQ(refused.error().kind, JsonError::Kind::dataCorrupted);
}

// Each case makes one change to a good document and names the expected outcome. A key that is
// absent, a key that is null, a value of the wrong type and a value of the right type with
// unusable content are four different error kinds.
TEST(Json, DecodingIsStrictForRequiredAndLenientForOptional) {
    const nlohmann::json good = encodeRecord(sample(), DateEncoding::secondsSince2001);
    struct Case {
        const char* description;
        std::function<void(nlohmann::json&)> edit;
        std::optional<JsonError::Kind> kind;  // none: decodes
        // Where the fault lies, with dots between keys and brackets around array positions counted
        // from zero, such as tags[1]. Empty for the cases that decode.
        std::string path;
    };
    const std::vector<Case> cases = {
        {"null optional", [](auto& j) { j["note"] = nullptr; }, std::nullopt, ""},
        {"unknown key ignored", [](auto& j) { j["extra"] = 1; }, std::nullopt, ""},
        {"missing required", [](auto& j) { j.erase("name"); }, JsonError::Kind::keyNotFound, "name"},
        {"null required", [](auto& j) { j["name"] = nullptr; }, JsonError::Kind::valueNotFound, "name"},
        {"wrong type", [](auto& j) { j["tags"][1] = 5; }, JsonError::Kind::typeMismatch, "tags[1]"},
        {"unknown raw value", [](auto& j) { j["source"] = "AppStore"; }, JsonError::Kind::dataCorrupted, "source"},
        {"nested required", [](auto& j) { j["action"]["runHomebrewCommand"].erase("token"); },
         JsonError::Kind::keyNotFound, "action.runHomebrewCommand.token"},
        {"case payload not an object", [](auto& j) { j["action"] = {{"manualUpdate", 1}}; },
         JsonError::Kind::typeMismatch, "action.manualUpdate"},
        {"unknown schema", [](auto& j) { j["schemaVersion"] = 3; }, JsonError::Kind::unsupportedSchemaVersion,
         "schemaVersion"},
        {"missing schema", [](auto& j) { j.erase("schemaVersion"); }, JsonError::Kind::keyNotFound, "schemaVersion"},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy, so edits do not add up.
        nlohmann::json edited = good;
        c.edit(edited);
        auto decoded = decodeRecord<SampleRecord>(edited, DateEncoding::secondsSince2001);
        if (!c.kind) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a record.
            EXPECT_TRUE(decoded) << c.description << ": " << decoded.error().description();
            continue;
        }
        ASSERT_FALSE(decoded) << c.description;
        EXPECT_EQ(decoded.error().kind, *c.kind) << c.description << ": " << decoded.error().description();
        EXPECT_EQ(decoded.error().path, c.path) << c.description;
        // The message names the place.
        EXPECT_NE(decoded.error().description().find(c.path), std::string::npos) << c.description << ": " << decoded.error().description();
    }
    // Version 1 is accepted, so decoding gets as far as the fields; "name" is the first missing
    // one in fromJson's list.
    auto missing = decodeRecord<SampleRecord>(nlohmann::json::object({{"schemaVersion", 1}}),
                                              DateEncoding::secondsSince2001);
    EXPECT_EQ(missing.error().description(), R"(The required key "name" is missing (at name).)");
}

// A reader over a record's text answers what a reader over the document of that text answers:
// the same record, or the same fault at the same place.
TEST(Json, ReadingTextAnswersAsTheDocumentOfThatText) {
    const std::string good = *encodeRecordText(sample(), DateEncoding::secondsSince2001);
    // Goes through a parsed document and back to text, so that an edit can be written as an
    // assignment while the reader under test still receives text.
    const auto edited = [&](std::function<void(nlohmann::json&)> edit) {
        nlohmann::json document = parsed(good);
        edit(document);
        return document.dump();
    };
    // Covers records that decode, with odd spacing, escapes or extra keys, and records that fail
    // at different depths. The last two texts are valid JSON whose root is not an object.
    const std::vector<std::string> texts = {
        good,
        edited([](auto& j) { j["note"] = nullptr; }),
        edited([](auto& j) { j["note"] = "a \"quoted\" \\ note \u00fc"; }),
        edited([](auto& j) { j["extra"] = {{"deep", {1, 2, {{"x", nullptr}}}}}; }),
        edited([](auto& j) { j.erase("name"); }),
        edited([](auto& j) { j["name"] = nullptr; }),
        edited([](auto& j) { j["name"] = 5; }),
        edited([](auto& j) { j["tags"][1] = 5; }),
        edited([](auto& j) { j["source"] = "AppStore"; }),
        edited([](auto& j) { j["modified"] = "yesterday"; }),
        edited([](auto& j) { j["checked"] = true; }),
        edited([](auto& j) { j["action"]["runHomebrewCommand"].erase("token"); }),
        edited([](auto& j) { j["action"] = {{"manualUpdate", 1}}; }),
        edited([](auto& j) { j["action"] = {{"manualUpdate", {}}, {"appStore", {}}}; }),
        edited([](auto& j) { j["action"] = nullptr; }),
        edited([](auto& j) { j["schemaVersion"] = 3; }),
        // A repeated key keeps its last value, a key written with escapes is the key it means,
        // and space between tokens changes nothing.
        R"({"schemaVersion":1,"name":"first","name":"second","modified":1,"source":"homebrew","tags":[],)"
        R"("payload":{},"action":{"manualUpdate":{}},"confidence":2})",
        R"({"schemaVersion":1,"na\u006de":"escaped","modified":1,"source":"homebrew","tags":[],)"
        R"("payload":{"k":"v","k":"w"},"action":{"manualUpdate":{}},"confidence":2})",
        R"( { "schemaVersion" : 1 , "name" : "spaced" , "modified" : 1 , "source" : "homebrew" , "tags" : [ "t" ] ,)"
        R"( "payload" : { } , "action" : { "appStore" : { "appStoreID" : 7 } } , "confidence" : 2.5 } )",
        "[1,2]",
        "\"text\"",
    };
    for (const std::string& text : texts) {
        const auto document = parseJson(text);
        ASSERT_TRUE(document) << text;
        const auto fromDocument = decodeRecord<SampleRecord>(*document, DateEncoding::secondsSince2001);
        const auto reader = JsonReader::ofText(text, DateEncoding::secondsSince2001);
        // The initial error is only a placeholder; both branches below replace it. A fault may
        // show when the reader is created or later in fromJson, and either one counts as the
        // answer for this text.
        std::expected<SampleRecord, JsonError> fromText = std::unexpected(JsonError{});
        if (reader) fromText = SampleRecord::fromJson(*reader);
        else fromText = std::unexpected(reader.error());
        // Has to be an ASSERT: the lines below read the value or the error of both results
        // according to the document's outcome alone.
        ASSERT_EQ(fromText.has_value(), fromDocument.has_value()) << text;
        if (fromDocument) {
            EXPECT_EQ(*fromText, *fromDocument) << text;
            continue;
        }
        EXPECT_EQ(fromText.error().kind, fromDocument.error().kind) << text;
        EXPECT_EQ(fromText.error().path, fromDocument.error().path) << text;
        EXPECT_EQ(fromText.error().description(), fromDocument.error().description()) << text;
    }
    // Text that is no JSON is refused as such.
    for (std::string_view bad : {R"({"name":"x",})", R"({"name":"x"} trailing)", R"({"name":"\xff"})"}) {
        // The bad texts are a trailing comma, text after the closing brace, and an escape JSON
        // does not know: in the raw literal, \xff stays four characters beginning with a
        // backslash. The reader's creation already fails, before any field is asked for.
        const auto reader = JsonReader::ofText(bad);
        ASSERT_FALSE(reader) << bad;
        EXPECT_EQ(reader.error().kind, JsonError::Kind::invalidJson) << bad;
    }
    // A reader over text still hands out its object's document when asked.
    const auto reader = JsonReader::ofText(good, DateEncoding::secondsSince2001);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->json(), parsed(good));
    // find answers with a pointer, so it must be checked for null before the next line reads
    // through it.
    ASSERT_NE(reader->find("name"), nullptr);
    EXPECT_EQ(*reader->find("name"), "Example/App");
}

TEST(Json, EnumerationWithPayloadsNeedsExactlyOneCaseKey) {
    auto decode = [](std::string_view text) {
        return decodeRecord<SampleAction>(parsed(text), DateEncoding::secondsSince2001);
    };
    // Two known cases, no key at all, and only an unknown key give the same message: what is
    // counted is the known keys present, here two, none and none.
    for (const char* text : {R"({"appStore":{},"manualUpdate":{}})", "{}", R"({"unknownCase":{}})"}) {
        auto decoded = decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().description(), "Invalid number of keys found, expected one.");
    }
    // An unknown key beside a known one is not counted, so exactly one case remains and the object
    // decodes.
    EXPECT_EQ(*decode(R"({"manualUpdate":{},"unknownCase":{}})"), SampleAction{SampleAction::Manual{}});
    EXPECT_EQ(*decode(R"({"appStore":{"appStoreID":null}})"), SampleAction{SampleAction::AppStore{}});
    EXPECT_EQ(*decode(R"({"appStore":{"appStoreID":42}})"), SampleAction{SampleAction::AppStore{42}});
    EXPECT_EQ(jsonSingleCase("manualUpdate").dump(), R"({"manualUpdate":{}})");
}

TEST(Json, EncodingFailsOnNonFiniteNumbersAndInvalidUtf8) {
    SampleRecord record = sample();
    // JSON has no way to write NaN, so encoding must fail and name the field instead of producing
    // some substitute.
    record.confidence = std::nan("");
    auto nan = encodeRecordText(record, DateEncoding::secondsSince2001);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().kind, JsonError::Kind::notEncodable);
    EXPECT_EQ(nan.error().path, "confidence");

    record = sample();
    record.modified = std::numeric_limits<double>::infinity();
    // The two encodings write a date in different forms, a number and a text, and infinity has to
    // be refused in both.
    for (DateEncoding encoding : {DateEncoding::secondsSince2001, DateEncoding::iso8601}) {
        auto infinite = encodeRecordText(record, encoding);
        ASSERT_FALSE(infinite);
        EXPECT_EQ(infinite.error().path, "modified");
    }

    record = sample();
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the string is not valid
    // UTF-8. The path gives the position of the bad element, not just the array.
    record.tags = {"ok", "bad\xC3"};
    auto badText = encodeRecordText(record, DateEncoding::secondsSince2001);
    ASSERT_FALSE(badText);
    EXPECT_EQ(badText.error().path, "tags[1]");

    record = sample();
    // The byte 0xFF occurs nowhere in valid UTF-8; here it sits in a key, which shows that keys
    // are checked as well as values.
    record.payload = {{"key\xFF", "v"}};
    EXPECT_FALSE(encodeRecordText(record, DateEncoding::secondsSince2001));
}

TEST(Json, ParseRefusesOversizeDeepAndInvalidInput) {
    // The second argument limits the text's length: these 18 bytes exceed the 10 allowed, though
    // the JSON itself is valid.
    auto large = parseJson(R"({"a":"0123456789"})", 10);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind, JsonError::Kind::tooLarge);

    // The brackets are balanced, so depth is the only thing to object to.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    auto tooDeep = parseJson(deep);
    ASSERT_FALSE(tooDeep);
    EXPECT_NE(tooDeep.error().description().find("nested deeper"), std::string::npos);
    // Brackets inside strings do not count.
    EXPECT_TRUE(parseJson("[\"" + std::string(600, '[') + "\"]"));

    for (const std::string& text : {std::string("{\"a\":tru}"), std::string(""), std::string("{\"a\":\"\xC3\"}")}) {
        auto invalid = parseJson(text);
        ASSERT_FALSE(invalid) << text;
        EXPECT_EQ(invalid.error().kind, JsonError::Kind::invalidJson);
        // nlohmann's own messages begin with this prefix; callers should see a description without
        // it.
        EXPECT_EQ(invalid.error().description().find("[json.exception"), std::string::npos);
    }
}

// A number converts only if the target type can hold it exactly; nothing is rounded, wrapped or
// read out of a string.
TEST(Json, IntegersAcceptWholeNumbersInRangeOnly) {
    const auto reader = [](const nlohmann::json& j) { return *JsonReader::of(j); };
    // "big" is 2^63, one more than the largest std::int64_t, which is the value of "max". It
    // therefore fails as signed below but reads correctly as std::uint64_t.
    const nlohmann::json values = parsed(
        R"({"whole":5.0,"fraction":5.5,"big":9223372036854775808,"max":9223372036854775807,"negative":-1,"text":"5"})");
    const JsonReader r = reader(values);
    EXPECT_EQ(r.required<std::int64_t>("whole"), 5);
    EXPECT_FALSE(r.required<std::int64_t>("fraction"));
    EXPECT_FALSE(r.required<std::int64_t>("big"));
    EXPECT_EQ(r.required<std::uint64_t>("big"), 9223372036854775808ull);
    EXPECT_EQ(r.required<std::int64_t>("max"), std::numeric_limits<std::int64_t>::max());
    // Without a range check, -1 would wrap round to 4294967295.
    EXPECT_FALSE(r.required<std::uint32_t>("negative"));
    EXPECT_EQ(r.required<std::int64_t>("text").error().kind, JsonError::Kind::typeMismatch);
    // A reader needs an object at the root, so an array is refused on creation.
    EXPECT_FALSE(JsonReader::of(parsed("[1]")));
}

TEST(Json, UuidsAndOtherLibraryCodedTypesFailWithoutThrowing) {
    const Uuid id = *Uuid::parse("52D76DC7-EED1-4D08-AC64-463F86ACF16B");
    const nlohmann::json written = JsonWriter().set("id", id).set("plain", "text").json();
    EXPECT_EQ(written.dump(), R"({"id":"52D76DC7-EED1-4D08-AC64-463F86ACF16B","plain":"text"})");
    EXPECT_EQ(JsonReader::of(written)->required<Uuid>("id"), id);

    const nlohmann::json bad = {{"id", "not-a-uuid"}};
    // Text that is no UUID comes back as an error value with its path. An exception escaping from
    // here would fail the test.
    auto decoded = JsonReader::of(bad)->required<Uuid>("id");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, JsonError::Kind::dataCorrupted);
    EXPECT_EQ(decoded.error().path, "id");
}

// A record whose writer names its keys out of order, repeats one, and nests documents built
// elsewhere: the canonical text must still be the encoded document's.
struct ShuffledKeys {
    std::string text;
    void toJson(JsonWriter& writer) const {
        // Sorted by bytes, the keys are the empty one, "B", "a", "ab", "b" and then the accented
        // letter, whose first byte is 0xC3. "b" and "ab" are both set twice, "ab" with another
        // element type the second time, so a writer that emits text at once has to deal with what
        // it already wrote. 18446744073709551615 is 2^64 - 1, which a detour through double would
        // change.
        writer.set("b", text)
            .set("\xC3\xA9", 1)
            .set("B", std::uint64_t{18446744073709551615u})
            .set("ab", std::vector<SampleRecord>{})
            .set("a", nlohmann::json{{"z", {1, 2.5, nullptr}}, {"y", text}, {"", true}})
            .set("", false)
            .set("b", "again " + text)
            .set("ab", std::vector<std::map<std::string, double>>{{{"x", -0.0}}, {}});
    }
};

// The canonical text written straight from a record is the encoded document's, for any text and
// number, appended after what the string already holds; what has no text fails the same way.
TEST(Json, CanonicalTextWrittenDirectlyIsTheEncodedDocument) {
    // The strings cover UTF-8 sequences of two, three and four bytes, characters that need escapes
    // beside some that merely look as if they did, and one string of over 70,000 bytes. The length
    // 12 is given because construction from a plain literal would stop at the NUL and keep only
    // the first four characters.
    const std::string texts[] = {
        "",
        "plain / slash",
        "Gr\u00fc\u00dfe \u65e5\u672c \U0001F680",
        "quote \" backslash \\ \b\f\n\r\t \x01\x1f\x7f \u2028",
        std::string("nul \0 inside", 12),
        std::string(70000, 'x') + "\u00e9",
    };
    // Includes negative zero, a sum that needs 17 digits (0.30000000000000004), the smallest and
    // largest positive doubles, and values on both sides of the usual switch to exponent notation.
    const double numbers[] = {0.0, -0.0, 1.0, -1.5, 0.1 + 0.2, 1e-7, 1e21, 1.2345678901234567e15, 123456789012345680000.0,
                              5e-324, std::numeric_limits<double>::max(), 1714546800.5, -1e-300};
    // Compares the direct writer with the long way round through a document. The document is
    // encoded with seconds since 1970, so the canonical text must use that date form too. A failed
    // ASSERT leaves only this lambda, and the loops below go on with the next record.
    auto expectSame = [](const auto& record, const std::string& label) {
        // Starting with text in the string shows that the writer appends and does not overwrite.
        std::string appended = "prefix";
        ASSERT_TRUE(appendCanonicalJSON(appended, record)) << label;
        const auto encoded = encodeJson(encodeRecord(record, DateEncoding::secondsSince1970));
        ASSERT_TRUE(encoded.has_value()) << label;
        EXPECT_EQ(appended, "prefix" + *encoded) << label;
        // An error becomes an empty string here, which then differs from the encoded text and
        // fails the comparison.
        EXPECT_EQ(canonicalJSON(record).value_or(""), *encoded) << label;
    };
    for (const std::string& text : texts) {
        SampleRecord record = sample();
        record.name = text;
        record.note = text;
        record.tags = {text, "", text};
        // The same text serves as key and value, and the other two keys move around it in the
        // order, so escaping and sorting of keys are tested together.
        record.payload = {{text, text}, {"z" + text, "1"}, {"\u00e9", ""}};
        record.action = SampleAction{SampleAction::Homebrew{text}};
        // The label is cut to 40 bytes to keep the longest string out of failure messages.
        expectSame(record, text.substr(0, 40));
        expectSame(ShuffledKeys{text}, text.substr(0, 40));
    }
    for (const double number : numbers) {
        SampleRecord record = sample();
        record.modified = number;
        record.checked = -number;
        record.confidence = number / 3;
        // The division brings each number into the range of std::int64_t before the cast, which is
        // undefined for values outside it. The largest double gives 179769313; the others in the
        // list give 0.
        record.action = SampleAction{SampleAction::AppStore{static_cast<std::int64_t>(number / 1e300)}};
        expectSame(record, std::to_string(number));
    }
    SampleRecord empty;
    // A default record would hold the AppStore alternative; setting Manual covers the case with an
    // empty payload.
    empty.action = SampleAction{SampleAction::Manual{}};
    expectSame(empty, "empty");

    SampleRecord bad = sample();
    bad.confidence = std::numeric_limits<double>::infinity();
    SampleRecord badText = sample();
    badText.tags = {"ok", "bad\xC3"};
    SampleRecord badKey = sample();
    badKey.payload = {{"key\xFF", "v"}};
    // One number, one string value and one key that cannot be written. Both ways must fail, and at
    // the same path; what the direct writer leaves in its output after a failure is not checked.
    for (const SampleRecord* record : {&bad, &badText, &badKey}) {
        std::string out;
        EXPECT_FALSE(appendCanonicalJSON(out, *record));
        const auto direct = canonicalJSON(*record);
        const auto encoded = encodeJson(encodeRecord(*record, DateEncoding::secondsSince1970));
        ASSERT_FALSE(direct.has_value());
        ASSERT_FALSE(encoded.has_value());
        EXPECT_EQ(direct.error().path, encoded.error().path);
    }
}

// A document read with one array handed out element by element is the document parseJson
// reads with that array emptied, and the elements handed out after the last start are that
// array's elements (where a repeated key leaves no array there, the caller's decoding fails on
// the document); arrays elsewhere, inside arrays or at other keys stay where they are.
TEST(Json, SplittingParseHandsOutTheArrayAtThePathAndKeepsTheRest) {
    // Besides the plain case there are repeated keys whose later value is another array, an object
    // without the array or a string, and look-alikes: "entries" at the root, one level too deep,
    // inside an array, or within an element that is itself handed out.
    const std::string documents[] = {
        R"({"payload":{"entries":[{"a":1,"b":[1,{"c":null}]},2,"x",[],{}],"n":1.5},"tag":"t"})",
        R"({"payload":{"entries":[]}})",
        R"({"payload":{"entries":[1],"entries":[{"k":"v"},3]}})",
        R"({"payload":{"entries":[1]},"payload":{"other":[2]}})",
        R"({"payload":{"entries":[1],"entries":"now text"}})",
        R"({"payload":[{"entries":[1]}],"entries":[2],"x":{"payload":{"entries":[3]}}})",
        R"({"payload":{"deeper":{"entries":[4]},"entries":{"not":"an array"}}})",
        R"([{"payload":{"entries":[5]}}])",
        R"({"payload":{"entries":[[{"payload":{"entries":[6]}}],[7,[8]]]}})",
        R"("text")",
    };
    for (const std::string& text : documents) {
        nlohmann::json expected = parsed(text);
        std::optional<nlohmann::json> expectedElements;  // none where the document holds no array there
        // The tests must run in this order: on a mutable document, operator[] inserts a missing
        // key and throws on a value that is no object, so each step is taken only once the one
        // before has held.
        if (expected.is_object() && expected.contains("payload") && expected["payload"].is_object() &&
            expected["payload"].contains("entries") && expected["payload"]["entries"].is_array()) {
            expectedElements = expected["payload"]["entries"];
            // The split document keeps the key with an empty array; it does not drop it.
            expected["payload"]["entries"] = nlohmann::json::array();
        }
        nlohmann::json elements = nlohmann::json::array();
        JsonArraySplit split;
        split.path = {"payload", "entries"};
        // Called at the start of each array found at the path. For
        // "entries":[1],"entries":[{"k":"v"},3] the collected 1 is thrown away and the two later
        // elements remain.
        split.begin = [&] { elements = nlohmann::json::array(); };
        split.element = [&](nlohmann::json&& element, std::size_t index) {
            // The index starts again at zero with each array, in step with the reset in begin.
            EXPECT_EQ(index, elements.size()) << text;
            elements.push_back(std::move(element));
            return true;
        };
        auto document = parseJsonSplitting(text, split);
        ASSERT_TRUE(document.has_value()) << text;
        EXPECT_EQ(*document, expected) << text;
        // If a later key replaced the array, elements still holds what was handed out before, so
        // it is compared only where the final document has an array at the path.
        if (expectedElements) {
            EXPECT_EQ(elements, *expectedElements) << text;
        }
    }

    // An element refused stops the parse; bad text, too much of it or too deep fails as parseJson does.
    JsonArraySplit refuseSecond;
    refuseSecond.path = {"entries"};
    // Accepts the element at index 0 and refuses the one at index 1. No begin is set, so the
    // parser has to manage without it.
    refuseSecond.element = [](nlohmann::json&&, std::size_t index) { return index < 1; };
    EXPECT_FALSE(parseJsonSplitting(R"({"entries":[1,2,3]})", refuseSecond).has_value());
    EXPECT_TRUE(parseJsonSplitting(R"({"entries":[1]})", refuseSecond).has_value());
    // None of these texts reaches a second element at the path, so the failure comes from the text
    // itself and not from the callback.
    for (const std::string& bad : {std::string(R"({"entries":[1,]})"), std::string(R"({"entries":[1]} x)"),
                                   std::string(600, '[') + std::string(600, ']')}) {
        auto splitting = parseJsonSplitting(bad, refuseSecond);
        auto whole = parseJson(bad);
        ASSERT_FALSE(splitting.has_value()) << bad;
        ASSERT_FALSE(whole.has_value()) << bad;
        EXPECT_EQ(splitting.error().kind, whole.error().kind) << bad;
        EXPECT_EQ(splitting.error().message, whole.error().message) << bad;
    }
    // The text has 14 bytes and the limit is 5, so it is refused for its length although its array
    // is empty.
    EXPECT_EQ(parseJsonSplitting(R"({"entries":[]})", refuseSecond, 5).error().kind, JsonError::Kind::tooLarge);
}

// Reading entry by entry hands out each entry of the root object's objects and arrays, nested
// values whole, and reads as parseJson does with those containers emptied; the entries handed out
// after a member's last start are what the document holds there.
TEST(Json, EntryByEntryParseHandsOutTheRootMembersEntries) {
    const std::string documents[] = {
        R"({"map":{"a":{"x":[1,{"y":null}]},"b":2,"":"empty key"},"list":[1,[2,[3]],{"z":"w"}],"n":1,"s":"t"})",
        R"({"map":{"a":1},"map":{"b":2,"b":3},"list":[],"list":null})",
        R"({"map":{"a":1},"map":"now text"})",
        R"({})",
        R"([{"map":{"a":1}}])",
        R"("text")",
    };
    for (const std::string& text : documents) {
        nlohmann::json expected = parsed(text);
        std::map<std::string, nlohmann::json, std::less<>> entries;
        JsonEntrySplit split;
        // Starts a member afresh whenever its container begins, so a repeated member keeps only
        // its last entries, as the parsed document does.
        split.begin = [&](std::string_view member) { entries[std::string(member)] = nlohmann::json::array(); };
        split.entry = [&](std::string_view member, std::string_view key, nlohmann::json&& value) {
            // Entries are kept as a list of key and value pairs and not as an object, so that a
            // key handed out twice can still be seen twice.
            entries[std::string(member)].push_back({key, std::move(value)});
            return true;
        };
        auto document = parseJsonEntryByEntry(text, split);
        ASSERT_TRUE(document.has_value()) << text;
        if (expected.is_object()) {
            for (auto& [member, value] : expected.items()) {
                // Strings, numbers and null are not taken apart; they stay in the returned
                // document and are compared there.
                if (!value.is_structured()) continue;
                nlohmann::json handedOut = value.is_object() ? nlohmann::json::object() : nlohmann::json::array();
                // at throws if begin never ran for this member, and that fails the test.
                for (const auto& entry : entries.at(member)) {
                    if (value.is_object()) {
                        handedOut[entry[0].get<std::string>()] = entry[1];  // a repeated key: the last counts
                    } else {
                        // Array elements have no key, so they arrive with an empty one.
                        EXPECT_EQ(entry[0], "") << text;
                        handedOut.push_back(entry[1]);
                    }
                }
                EXPECT_EQ(handedOut, value) << text << " " << member;
                // value refers into expected, so this empties the container there and prepares the
                // comparison after the loop.
                value = value.is_object() ? nlohmann::json::object() : nlohmann::json::array();
            }
        } else {
            // Only members of a root object are taken apart, so [{"map":{"a":1}}] hands out
            // nothing and is read whole.
            EXPECT_TRUE(entries.empty()) << text;
        }
        EXPECT_EQ(*document, expected) << text;
    }

    // An entry refused stops the parse; bad text fails as parseJson does; entries count only while held.
    JsonEntrySplit refuseB;
    refuseB.entry = [](std::string_view, std::string_view key, nlohmann::json&&) { return key != "b"; };
    EXPECT_FALSE(parseJsonEntryByEntry(R"({"m":{"a":1,"b":2}})", refuseB).has_value());
    // Here "b" is a member of the root and holds a number. It is no entry of a container, so the
    // callback is not asked about it.
    EXPECT_TRUE(parseJsonEntryByEntry(R"({"m":{"a":1},"b":2})", refuseB).has_value());
    for (const std::string bad : {R"({"m":{"a":1,}})", R"({"m":{"a":1})", R"({"m":[1]} x)"}) {
        auto entryByEntry = parseJsonEntryByEntry(bad, refuseB);
        ASSERT_FALSE(entryByEntry.has_value()) << bad;
        EXPECT_EQ(entryByEntry.error().message, parseJson(bad).error().message) << bad;
    }
    std::string dense = R"({"m":{)";
    // Adds entries such as "0":{}, until the text is twice the floor. The next line turns the last
    // comma into the brace that closes "m", and the one after closes the root.
    for (std::size_t i = 0; dense.size() < 2 * kJsonMemoryFloorBytes; ++i) dense += "\"" + std::to_string(i) + "\":{},";
    dense.back() = '}';
    dense += "}";
    // The length limit is set to 64 times the floor, far above this text, so it is the memory
    // budget that refuses it. Entry by entry, the same text passes because each value is handed
    // over and need not stay in memory.
    EXPECT_EQ(parseJson(dense, 64 * kJsonMemoryFloorBytes).error().kind, JsonError::Kind::tooLarge);
    EXPECT_TRUE(parseJsonEntryByEntry(dense, refuseB, 64 * kJsonMemoryFloorBytes).has_value());
}

// Read piece by piece, text with a NUL byte is refused where parseJson refuses it: a parser that
// ended the text there would take what came before for the whole (in the last piece or in a
// later one).
TEST(Json, EntryByEntryParseFromPiecesRefusesANulByteAsParseJsonDoes) {
    using namespace std::string_literals;
    JsonEntrySplit keep;
    keep.entry = [](std::string_view, std::string_view, nlohmann::json&&) { return true; };
    // Puts the NUL behind more than 100,000 bytes, so that with a smaller buffer it arrives in a
    // later piece than the first.
    const std::string longValue = "{\"m\":{\"a\":\"" + std::string(100'000, 'x') + "\"}}";
    // The s suffix is needed: it builds the string with its full length, whereas a conversion from
    // a plain literal would end at the NUL and remove the very byte under test.
    for (const std::string& text : {"{\"m\":{\"a\":1}}\0{\"b\":2}"s, "{\"m\":{\"a\":1}}\0"s, longValue + "\0x"s}) {
        std::size_t at = 0;
        // Hands over as much as the buffer takes and moves at forward. Once the text is used up
        // count is 0, which marks the end. at is declared inside the loop, so each text is read
        // from its start.
        const JsonTextReader read = [&](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
            const std::size_t count = std::min(capacity, text.size() - at);
            std::memcpy(buffer, text.data() + at, count);
            at += count;
            return count;
        };
        const auto document = parseJsonEntryByEntry(read, text.size(), keep);
        ASSERT_FALSE(document.has_value()) << ::testing::PrintToString(text.substr(0, 40));
        EXPECT_EQ(document.error().message, parseJson(text).error().message);
    }
}

// A document counts the memory it takes as it is built: text of ordinary records reads whatever
// its size, while text dense in values (here empty objects and arrays, past the budget's floor)
// is refused before it takes more than its budget; a split array's elements count only while held.
TEST(Json, ParseRefusesTextThatWouldTakeMoreMemoryThanItsBudget) {
    // Builds an array of equal units that is at least the given number of bytes long, then
    // overwrites the last comma with the closing bracket. bytes must be more than 1, or no unit is
    // added and the opening bracket itself is overwritten.
    const auto dense = [](std::string_view unit, std::size_t bytes) {
        std::string text = "[";
        while (text.size() < bytes) text.append(unit).append(",");
        text.back() = ']';
        return text;
    };
    for (const std::string_view unit : {"{}", "[]", "\"\"", "0"}) {
        const std::string text = dense(unit, 2 * kJsonMemoryFloorBytes);
        auto document = parseJson(text, 64 * kJsonMemoryFloorBytes);
        ASSERT_FALSE(document.has_value()) << unit;
        EXPECT_EQ(document.error().kind, JsonError::Kind::tooLarge) << unit;
        // Text that is too long has the same error kind, so only the message proves that the
        // number of values was the reason.
        EXPECT_NE(document.error().message.find("too many values"), std::string::npos) << document.error().message;
    }
    // The same kind of text is accepted when it is short: density alone is no ground for refusal.
    EXPECT_TRUE(parseJson(dense("{}", kJsonMemoryFloorBytes / 64)).has_value());

    nlohmann::json records = nlohmann::json::array();
    for (int i = 0; i < 20000; ++i)
        records.push_back({{"token", "example-" + std::to_string(i)},
                           {"version", "1.2." + std::to_string(i)},
                           {"names", {"Example App", "Example"}},
                           {"size", i},
                           {"auto", i % 2 == 0}});
    const std::string ordinary = records.dump();
    // Guards the test itself: below the floor, the next line would not show that ordinary text may
    // exceed it.
    ASSERT_GT(ordinary.size(), kJsonMemoryFloorBytes);
    EXPECT_EQ(parseJson(ordinary), records);

    std::size_t count = 0;
    // No path is set, so the root array is the one handed out element by element.
    JsonArraySplit split;
    split.element = [&](nlohmann::json&& element, std::size_t) { return element.is_object() && ++count > 0; };
    // Text of this form and size is refused by parseJson above under the same limit; it passes
    // here because the elements are not kept.
    EXPECT_TRUE(parseJsonSplitting(dense("{}", 2 * kJsonMemoryFloorBytes), split, 64 * kJsonMemoryFloorBytes));
    // The text is one bracket plus three bytes per element, and grows until it reaches twice the
    // floor. With a floor of 16 that means 32 bytes: ten elements give 31, so an eleventh is
    // added, and 16 * 2 / 3 + 1 is 11. The formula relies on the floor leaving a remainder of 1
    // when divided by three, as powers of four do.
    EXPECT_EQ(count, kJsonMemoryFloorBytes * 2 / 3 + 1);
}

}  // namespace
}  // namespace tandrel
