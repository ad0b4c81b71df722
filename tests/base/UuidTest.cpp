#include "base/Uuid.h"

#include "base/Json.h"
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace tandrel {
namespace {

bool isUpperCanonical(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

TEST(Uuid, RandomHasVersion4VariantBitsAndUpperCaseText) {
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        Uuid uuid = Uuid::random();
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes()[8] >> 6, 0b10);
        std::string text = uuid.text();
        EXPECT_TRUE(isUpperCanonical(text)) << text;
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, FromBytesSetsOnlyTheVersionAndVariantBits) {
    Uuid::Bytes ones;
    ones.fill(0xFF);
    EXPECT_EQ(Uuid::fromBytes(ones).text(), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
    EXPECT_EQ(Uuid::fromBytes(Uuid::Bytes{}).text(), "00000000-0000-4000-8000-000000000000");
    Uuid::Bytes counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(Uuid::fromBytes(counting).text(), "00112233-4455-4677-8899-AABBCCDDEEFF");
}

TEST(Uuid, ParseAcceptsEitherCaseAndKeepsTheBytes) {
    auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    auto upper = Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Other versions are kept as written, not rewritten to version 4.
    auto version1 = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(version1);
    EXPECT_EQ(version1->text(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->isNil());

    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
                            " E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F ",
                            "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",
                            "E621E1F8-C36C-495A93FC-0C247A3E6E5F0", "E621E1F8+C36C-495A-93FC-0C247A3E6E5F"}) {
        EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
    }
}

TEST(Uuid, OrdersAndHashesByBytes) {
    auto a = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    auto b = *Uuid::parse("00000000-0000-4000-8000-000000000002");
    EXPECT_LT(a, b);
    EXPECT_NE(a, b);
    std::unordered_set<Uuid> set = {a, b, *Uuid::parse("00000000-0000-4000-8000-000000000001")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Uuid, JsonIsUpperCaseText) {
    auto uuid = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    nlohmann::json json = {{"id", uuid}};
    EXPECT_EQ(json.dump(), R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    EXPECT_EQ(nlohmann::json("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").get<Uuid>(), uuid);
    EXPECT_THROW(nlohmann::json(42).get<Uuid>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json("not-a-uuid").get<Uuid>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace tandrel
