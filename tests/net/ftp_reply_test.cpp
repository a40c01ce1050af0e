#include "net/ftp_reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using au::net::FtpReply;
using au::net::FtpReplyParser;

struct ReplyCase {
    const char* name;
    QByteArray stream;
    std::vector<int> codes;            // the complete replies, in order
    std::vector<QByteArray> firstText; // text() of the first reply, split at line feeds
};

std::vector<ReplyCase> replyCases()
{
    return {
        {"SingleLine", "220 ready\r\n", {220}, {"ready"}},
        {"BareLineFeed", "220 ready\n331 password\n", {220, 331}, {"ready"}},
        {"CodeAlone", "200\r\n", {200}, {""}},
        {"MultiLine",
         "230-Welcome\r\n  to the server\r\n230 Logged in\r\n",
         {230},
         {"Welcome", "  to the server", "Logged in"}},
        {"MultiLineWithOtherCodesInside",
         "211-Features\r\n 200 not the end\r\n211-still inside\r\n500 nor this\r\n211 End\r\n",
         {211},
         {"Features", " 200 not the end", "still inside", "500 nor this", "End"}},
        {"GarbageBeforeReply", "hello\r\n\r\n99 too short\r\n600 out of range\r\n220 ready\r\n", {220}, {"ready"}},
        {"CodeFollowedByOtherCharacter", "220x noise\r\n220 ready\r\n", {220}, {"ready"}},
        {"PartialLineWaits", "150 opening\r\n226 tra", {150}, {"opening"}},
        {"PartialMultiLineWaits", "226-one\r\n226 two", {}, {}},
        {"GbkTextKept", "550 \xCE\xC4\xBC\xFE missing\r\n", {550}, {"\xCE\xC4\xBC\xFE missing"}},
        {"PreliminaryThenFinal", "150 opening\r\n226 done\r\n", {150, 226}, {"opening"}},
    };
}

class FtpReplyParserTest : public ::testing::TestWithParam<ReplyCase> {};

// Every case is fed whole, byte by byte and in two halves: a reply must not depend on how the bytes
// were cut by the network.
TEST_P(FtpReplyParserTest, ParsesTheStreamHoweverItIsCut)
{
    const ReplyCase& c = GetParam();
    std::vector<std::vector<QByteArrayView>> cuttings;
    cuttings.push_back({c.stream});
    std::vector<QByteArrayView> single;
    for (qsizetype i = 0; i < c.stream.size(); ++i) {
        single.push_back(QByteArrayView(c.stream).sliced(i, 1));
    }
    cuttings.push_back(single);
    const qsizetype half = c.stream.size() / 2;
    cuttings.push_back({QByteArrayView(c.stream).first(half), QByteArrayView(c.stream).sliced(half)});

    for (const auto& pieces : cuttings) {
        FtpReplyParser parser;
        for (const QByteArrayView piece : pieces) {
            parser.feed(piece);
        }
        std::vector<FtpReply> replies;
        while (std::optional<FtpReply> reply = parser.next()) {
            replies.push_back(*reply);
        }
        ASSERT_EQ(replies.size(), c.codes.size()) << pieces.size() << " pieces";
        for (std::size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].code, c.codes[i]);
        }
        if (!replies.empty()) {
            EXPECT_EQ(replies[0].text().split('\n'), QList<QByteArray>(c.firstText.begin(), c.firstText.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpReplyParserTest, ::testing::ValuesIn(replyCases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& tested) {
                             return std::string(tested.param.name);
                         });

TEST(FtpReplyParserLimits, EndlessMultiLineRepliesStayBounded)
{
    FtpReplyParser parser;
    // The longest line allowed, with its CR.
    parser.feed(QByteArray("220-" + QByteArray(FtpReplyParser::kMaxLineLength - 5, 'x') + "\r\n"));
    for (int i = 0; i < 10000; ++i) {
        parser.feed("more text\r\n");
    }
    EXPECT_FALSE(parser.hasReply());
    parser.feed("220 end\r\n");
    const std::optional<FtpReply> reply = parser.next();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(parser.broken());
    EXPECT_EQ(reply->code, 220);
    EXPECT_EQ(reply->lines.size(), FtpReplyParser::kMaxReplyLines);
    EXPECT_EQ(reply->lines.first().size(), FtpReplyParser::kMaxLineLength - 1);
    EXPECT_EQ(reply->lines.last(), "220 end");
}

struct OverlongCase {
    const char* name;
    std::vector<QByteArray> pieces;
};

// A line past the limit breaks the stream at once, whether or not its end ever comes, and however it
// is cut; the reply before it is still there, nothing after it is taken.
TEST(FtpReplyParserLimits, OverlongLineBreaksTheStream)
{
    const QByteArray longLine = "550 " + QByteArray(3 * FtpReplyParser::kMaxLineLength, 'y');
    const std::vector<OverlongCase> cases{
        {"WithoutEnd", {"200 fine\r\n", longLine}},
        {"InTwoPieces", {"200 fine\r\n" + longLine.first(10), longLine.sliced(10) + "\r\n226 next\r\n"}},
        {"WholeWithEnd", {"200 fine\r\n" + longLine + "\r\n226 next\r\n"}},
        {"OneByteTooMany", {"200 fine\r\n" + QByteArray(FtpReplyParser::kMaxLineLength + 1, '2') + "\n"}},
    };
    for (const OverlongCase& c : cases) {
        FtpReplyParser parser;
        for (const QByteArray& piece : c.pieces) {
            parser.feed(piece);
        }
        EXPECT_TRUE(parser.broken()) << c.name;
        parser.feed("226 after\r\n");
        const std::optional<FtpReply> first = parser.next();
        ASSERT_TRUE(first) << c.name;
        EXPECT_EQ(first->code, 200) << c.name;
        EXPECT_FALSE(parser.next()) << c.name;
    }
}

TEST(FtpReplyParserLimits, CountsTheQueuedReplies)
{
    FtpReplyParser parser;
    parser.feed("226 a\r\n226 b\r\n226 c\r\n226-d");
    EXPECT_EQ(parser.queued(), 3);
    (void)parser.next();
    EXPECT_EQ(parser.queued(), 2);
}

} // namespace
