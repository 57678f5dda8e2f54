#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diarize/diarize.h"

namespace diarize {
namespace {

struct mergeCase {
  std::string name;
  std::vector<Turn> in;
  std::vector<int> speakers;  // expected speakers, same order and times
};

TEST(MergeMinor, Cases) {
  const std::vector<mergeCase> cases = {
      {"empty", {}, {}},
      {"one short turn stays", {{0, 1, 4}}, {4}},
      {"one speaker", {{0, 10, 2}, {11, 12, 2}}, {2, 2}},
      // B has 1 s, A 18 s: B's turn touches the first A turn.
      {"minor between two majors", {{0, 10, 0}, {10, 11, 1}, {12, 20, 0}}, {0, 0, 0}},
      {"nobody major", {{0, 3, 1}, {3, 6, 2}}, {1, 2}},
      {"everybody major", {{0, 5, 1}, {5, 10, 2}, {10, 11, 1}}, {1, 2, 1}},
      // The minor turn 10-11 is 1 s from A's end at 9 and 2 s from B's start
      // at 13.
      {"nearest major wins", {{0, 9, 0}, {10, 11, 5}, {13, 20, 1}}, {0, 0, 1}},
      // Equally far (1 s) from speaker 3 before and speaker 1 after: the
      // smaller number wins, whichever comes first in the list.
      {"tie goes to the smaller number", {{0, 9, 3}, {10, 11, 5}, {12, 20, 1}}, {3, 1, 1}},
      // Distance is measured to the near edge only: start to the other's end,
      // end to the other's start.
      {"inside a major turn", {{0, 20, 2}, {5, 6, 9}, {30, 40, 1}}, {2, 2, 1}},
      // Exactly 5 s of speech is major.
      {"five seconds is major", {{0, 2.5, 1}, {3, 5.5, 1}, {6, 7, 2}}, {1, 1, 1}},
      {"minor speakers each go their own way",
       {{0.5, 1, 7}, {1, 10, 0}, {10, 11, 8}, {11, 20, 4}, {20, 20.5, 7}},
       {0, 0, 0, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = MergeMinor(c.in);
    ASSERT_EQ(out.size(), c.in.size());
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].Start, c.in[i].Start) << i;
      EXPECT_EQ(out[i].End, c.in[i].End) << i;
      EXPECT_EQ(out[i].Speaker, c.speakers[i]) << i;
    }
  }
}

TEST(MergeMinor, AdjacentTurnsOfOneSpeakerStaySeparate) {
  std::vector<Turn> in = {{0, 10, 0}, {10, 11, 1}, {11, 12, 0}};
  auto out = MergeMinor(in);
  EXPECT_EQ(out, (std::vector<Turn>{{0, 10, 0}, {10, 11, 0}, {11, 12, 0}}));
}

TEST(Renumber, Cases) {
  struct renumberCase {
    std::vector<int> in, want;
  };
  const std::vector<renumberCase> cases = {
      {{}, {}},
      {{5, 5, 2, 5, 2}, {0, 0, 1, 0, 1}},
      {{0, 1, 2}, {0, 1, 2}},
      {{-1, 3, -1, 0}, {0, 1, 0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<Turn> in;
    for (size_t i = 0; i < c.in.size(); i++) in.push_back({double(i), double(i) + 0.5, c.in[i]});
    auto out = Renumber(in);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].Speaker, c.want[i]);
      EXPECT_EQ(out[i].Start, in[i].Start);
      EXPECT_EQ(out[i].End, in[i].End);
    }
  }
}

}  // namespace
}  // namespace diarize
