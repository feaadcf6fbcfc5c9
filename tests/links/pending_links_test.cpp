/*
 * Checks how links are picked out of program arguments and passed on to a receiver. The arguments
 * are filtered into a list, and delivery queues or emits that list. Taking the queued links both
 * returns them and marks the receiver as ready, so the order of the calls matters.
 */
#include "links/pending_links.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

using velmo::links::is_deep_link;

TEST(IsDeepLink, LooksOnlyAtTheSchemeBeforeTheFirstColon) {
  struct Case { std::string text; bool link; };
  // The scheme must match whole, in any case. The last two rows sit at the size limit: "mailto:"
  // has 7 characters, so 65536 - 7 more make exactly 65536, which passes, and one more is refused.
  const Case cases[] = {
      {"mailto:a@b.example", true}, {"MAILTO:a@b", true},  {"MailTo:", true},
      {"mailto", false},            {"velmomail://compose", true}, {"VELMOMAIL://COMPOSE", true},
      {"https://x.example", false}, {"mailtox:a", false},  {"xmailto:a", false},
      {" mailto:a", false},  // trimming is the caller's
      {"mailto:" + std::string(65536 - 7, 'a'), true},
      {"mailto:" + std::string(65536 - 6, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_deep_link(c.text), c.link);
  }
}

TEST(LinksFromArgs, SkipsTheProgramAndTrimsWhiteSpace) {
  // The first argument looks like a link but is skipped for its place. The bytes e2 80 83 are an
  // em space in UTF-8, so trimming goes beyond ASCII. The bytes ff fe are not valid UTF-8, and
  // that argument is dropped.
  const std::vector<std::string> args = {"mailto:program@path", " \n mailto:x@y \t", "--flag",
                                         "velmomail://compose", "\xe2\x80\x83mailto:z\xe2\x80\x83",
                                         "mailto:\xff\xfe", "https://x"};
  EXPECT_EQ(velmo::links::links_from_args(args),
            (std::vector<std::string>{"mailto:x@y", "velmomail://compose", "mailto:z"}));
}

TEST(DeliverLinks, QueuesUntilReadyThenEmitsAndRequeuesOnFailedEmit) {
  velmo::links::PendingLinks pending;
  std::vector<velmo::Json> emitted;
  bool emit_fails = false;
  // The flag is read through a reference at each call, so the test can make the same emitter fail
  // later on.
  const velmo::links::LinkEmitter emit = [&](const velmo::Json& payload) -> velmo::Result<void> {
    if (emit_fails) return velmo::Error{"no web view"};
    emitted.push_back(payload);
    return {};
  };

  velmo::links::deliver_links(pending, {"mailto:a"}, emit);
  velmo::links::deliver_links(pending, {"mailto:b"}, emit);
  velmo::links::deliver_links(pending, {}, emit);
  EXPECT_TRUE(emitted.empty());
  // Both links come back in order of arrival, and the empty delivery left nothing behind. From
  // here on links are emitted and not queued.
  EXPECT_EQ(velmo::links::take_pending_links(pending), (std::vector<std::string>{"mailto:a", "mailto:b"}));

  velmo::links::deliver_links(pending, {"mailto:c", "velmomail://compose"}, emit);
  // Links delivered together travel as one event with an array, not as one event each.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].dump(), R"(["mailto:c","velmomail://compose"])");
  EXPECT_TRUE(velmo::links::take_pending_links(pending).empty());

  emit_fails = true;
  velmo::links::deliver_links(pending, {"mailto:d"}, emit);
  // The receiver was ready, but the failed emit put the link back, so it is not lost.
  EXPECT_EQ(velmo::links::take_pending_links(pending), (std::vector<std::string>{"mailto:d"}));
}
