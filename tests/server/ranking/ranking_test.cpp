// The ranking held in memory, checked against a plain model of the board: a map of each
// nickname's row, sorted whole for every question.

#include "server/ranking/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

// Keeps one row per nickname and works the order out afresh for each question. It holds no index
// or running total that could drift, so a difference from the ranking points at the ranking's own
// upkeep. Keep it this plain.
struct Model {
    std::map<std::string, ScoreRow> rows;

    void put(const ScoreRow& row) {
        // try_emplace leaves the held row alone when the nickname is already there, so the choice
        // between the two rows is made by time on the next line.
        auto [found, added] = rows.try_emplace(row.nickname, row);
        // Time alone decides, and on equal times the later call wins. After ann has 20 at time 60,
        // a put of 25 at 60 replaces it, while 500 at 40 is dropped although it is higher.
        if (!added && found->second.achieved_us <= row.achieved_us) found->second = row;
    }
    bool remove(const std::string& nickname) { return rows.erase(nickname) > 0; }

    std::vector<ScoreRow> ordered() const {
        std::vector<ScoreRow> all;
        for (const auto& [name, row] : rows) all.push_back(row);
        // The map hands its rows over in nickname order and a stable sort keeps that order among
        // rows equal in score and time. The nickname is thus a third key that the comparison
        // doesn't mention; std::sort would lose it.
        std::stable_sort(all.begin(), all.end(), [](const ScoreRow& a, const ScoreRow& b) {
            if (a.score != b.score) return a.score > b.score;
            return a.achieved_us < b.achieved_us;
        });
        return all;
    }
};

// The time comes before the level here, the reverse of the fields in ScoreRow, so that the level
// can have a default.
ScoreRow row(std::string nickname, std::int64_t score, std::int64_t achieved_us, std::int64_t level = 1) {
    return {std::move(nickname), score, level, achieved_us};
}

// Everything a reader can ask, compared with the model; `every_rank` asks for each nickname.
void expect_same(const Ranking& ranking, const Model& model, const std::string& where, bool every_rank = true) {
    SCOPED_TRACE(where);
    std::vector<ScoreRow> expected = model.ordered();
    // A fatal check, because the loops below use places in one list as indexes into the other.
    ASSERT_EQ(ranking.size(), expected.size());
    // The threshold stays 0 until the board has TOP_LIST_SIZE rows, and from then on is the score
    // of the last row in that list. The condition also keeps the index within the model's rows.
    EXPECT_EQ(ranking.threshold(), expected.size() < TOP_LIST_SIZE ? 0 : expected[TOP_LIST_SIZE - 1].score);
    for (std::size_t limit : {std::size_t{1}, std::size_t{30}, std::size_t{100}}) {
        std::vector<ScoreRow> top = ranking.top(limit);
        ASSERT_EQ(top.size(), std::min(limit, expected.size()));
        for (std::size_t i = 0; i < top.size(); ++i) {
            EXPECT_EQ(top[i].nickname, expected[i].nickname) << "place " << i + 1;
            EXPECT_EQ(top[i].score, expected[i].score);
            EXPECT_EQ(top[i].level, expected[i].level);
            EXPECT_EQ(top[i].achieved_us, expected[i].achieved_us);
        }
    }
    if (!every_rank) return;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Ranks count from 1, so the row at index 0 has rank 1. The check is fatal because one
        // misplaced row shifts those behind it and would repeat the same failure for each.
        ASSERT_EQ(ranking.rank(expected[i].nickname), i + 1) << expected[i].nickname;
    }
}

struct Put {
    ScoreRow row;
};
struct PutAll {
    std::vector<ScoreRow> rows;
};
struct Load {
    std::vector<ScoreRow> rows;
};
// `had_row` is the answer that the ranking's remove must give.
struct Remove {
    std::string nickname;
    bool had_row;
};
using Step = std::variant<Put, PutAll, Load, Remove>;

// Makes the same change to both boards. The model takes bulk rows one by one in their order, so
// put_all and a loader are held to the result that single puts would give.
void apply(Ranking& ranking, Model& model, const Step& step) {
    if (const auto* put = std::get_if<Put>(&step)) {
        ranking.put(put->row);
        model.put(put->row);
    } else if (const auto* all = std::get_if<PutAll>(&step)) {
        ranking.put_all(all->rows);
        for (const auto& r : all->rows) model.put(r);
    } else if (const auto* load = std::get_if<Load>(&step)) {
        // The rows go in through add and count once finish is called, so the two boards can be
        // compared only after that.
        Ranking::Loader loader = ranking.load();
        for (const auto& r : load->rows) loader.add(r);
        loader.finish();
        for (const auto& r : load->rows) model.put(r);
    } else {
        const auto& remove = std::get<Remove>(step);
        EXPECT_EQ(ranking.remove(remove.nickname), remove.had_row) << remove.nickname;
        model.remove(remove.nickname);
    }
}

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

// Scores step by 19 modulo 50, since 7919 leaves 19: p0 has 0, p1 19, p2 38, p3 7. They repeat
// after 50 rows, so longer lists hold ties, which the rising times settle.
std::vector<ScoreRow> numbered(int count, std::int64_t first_us, const char* prefix = "p") {
    std::vector<ScoreRow> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back(row(prefix + std::to_string(i), (i * 7919) % 50, first_us + i, 1 + i % 3));
    return rows;
}

TEST(Ranking, SequencesMatchTheModel) {
    // In the first case ann ends with 50 from time 300 and bob with 10 from 400, so the order is
    // cy, ann, bob. In the loader case on a filled board, p10 drops from 1,000,000 at time 1 to 40
    // at time 110, because the newer row wins.
    const std::vector<Sequence> sequences = {
        {"a bulk load keeps the newest row of a nickname, in whatever order the rows come",
         {PutAll{
             {row("ann", 50, 300), row("bob", 70, 100), row("ann", 90, 200), row("cy", 70, 50), row("bob", 10, 400)}}}},
        {"the same through a loader",
         {Load{
             {row("ann", 50, 300), row("bob", 70, 100), row("ann", 90, 200), row("cy", 70, 50), row("bob", 10, 400)}}}},
        {"equal scores rank by who reached them first",
         {Put{row("late", 100, 30)}, Put{row("early", 100, 10)}, Put{row("middle", 100, 20)}, Put{row("low", 99, 1)},
          Put{row("high", 101, 99)}}},
        {"a row is replaced by a newer one only, whatever its score",
         {Put{row("ann", 100, 50)}, Put{row("ann", 500, 40)}, Put{row("ann", 20, 60)}, Put{row("bob", 30, 70)},
          Put{row("ann", 25, 60, 3)}}},
        {"a put after a bulk load reorders the board",
         {PutAll{numbered(40, 1000)}, Put{row("p3", 1000, 5000)}, Put{row("p39", -1, 5001)}, Put{row("new", 49, 999)}}},
        {"removals, of rows there and not there, and a nickname back after its removal",
         {PutAll{numbered(35, 1000)}, Remove{"p0", true}, Remove{"p0", false}, Remove{"nobody", false},
          Put{row("p0", 3, 9000)}, Remove{"p34", true}, Remove{"p1", true}}},
        {"a board emptied and loaded again",
         {Load{numbered(3, 10)}, Remove{"p0", true}, Remove{"p1", true}, Remove{"p2", true},
          Load{{row("again", 5, 1), row("again", 6, 2)}}, Put{row("more", 7, 3)}}},
        {"a loader on a board that has rows puts them as puts would, more than one slice of them",
         {Put{row("p10", 1'000'000, 1)}, Load{numbered(9000, 100)}, Load{numbered(50, 50, "q")}}},
        {"put_all on a board with rows, with a nickname twice in it",
         {Load{numbered(600, 0)}, PutAll{{row("p1", 3, 10'000), row("x", 40, 10'001), row("p1", 45, 10'002)}}}},
        {"thirty rows make a full top list, twenty-nine do not",
         {Load{numbered(29, 0)}, Put{row("thirtieth", 1, 100)}, Remove{"p5", true}}},
        {"long nicknames, as a database edited by hand may hold",
         {Put{row(std::string(300, 'x'), 5, 1)}, Put{row(std::string(2'000'000, 'y'), 6, 2)}, Put{row("short", 7, 3)},
          Put{row(std::string(300, 'x'), 8, 4)}}},
        {"an empty put_all and an empty load change nothing",
         {PutAll{{}}, Load{{}}, Put{row("one", 1, 1)}, PutAll{{}}, Load{{}}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        Ranking ranking;
        Model model;
        // Comparing after each step, not just at the end, makes the first failing trace name the
        // step that broke the board.
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            apply(ranking, model, sequence.steps[i]);
            expect_same(ranking, model, "after step " + std::to_string(i + 1));
        }
    }
}

// Rows equal in score and time (a database edited by hand) still each have one place, in
// nickname order, so that none is lost from the order.
TEST(Ranking, RowsEqualInScoreAndTimeEachKeepAPlace) {
    // Both ways of filling the board must settle such ties alike.
    for (bool bulk : {true, false}) {
        Ranking ranking;
        // The rows come as c, a, b, so an order by arrival would fail the ranks below.
        std::vector<ScoreRow> rows = {row("c", 10, 5), row("a", 10, 5), row("b", 10, 5), row("top", 11, 9)};
        if (bulk) {
            ranking.put_all(rows);
        } else {
            for (const auto& r : rows) ranking.put(r);
        }
        EXPECT_EQ(ranking.size(), 4u);
        EXPECT_EQ(ranking.rank("top"), 1u);
        EXPECT_EQ(ranking.rank("a"), 2u);
        EXPECT_EQ(ranking.rank("b"), 3u);
        EXPECT_EQ(ranking.rank("c"), 4u);
        // The remove must take out b itself and not a neighbour with the same score and time; c
        // then moves up from 4 to 3.
        EXPECT_TRUE(ranking.remove("b"));
        EXPECT_EQ(ranking.rank("c"), 3u);
        ASSERT_EQ(ranking.top(10).size(), 3u);
    }
}

// Enough rows and changes to split, drain and join the blocks of the order many times.
TEST(Ranking, LongRandomSequencesMatchTheModel) {
    // Fixed seeds let a failure be run again. Several draws stand in one argument list, whose
    // order of evaluation is left to the compiler, so another compiler may walk another sequence.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Ranking ranking;
        Model model;
        std::int64_t clock = 1'000;
        auto nickname = [&](int pool) { return "n" + std::to_string(random() % static_cast<unsigned>(pool)); };
        // Scores from a narrow range, so that many rows tie and rank by time.
        auto score = [&] { return static_cast<std::int64_t>(random() % 400); };
        std::vector<ScoreRow> start;
        // 3000 rows from 2500 names must repeat some nicknames within the one load, with times in
        // no order.
        for (int i = 0; i < 3000; ++i) start.push_back(row(nickname(2500), score(), clock + (random() % 5000)));
        // The loaded times lie between 1000 and 5999, so from 6000 on each step of the clock is
        // newer than all of them.
        clock += 5000;
        apply(ranking, model, seed == 2 ? Step{Load{start}} : Step{PutAll{start}});
        expect_same(ranking, model, "after the load");
        for (int i = 0; i < 30'000; ++i) {
            // Out of 100: 0 to 64 puts a newer row, 65 to 69 one with a time set back, 70 to 79 a
            // batch, and the rest remove.
            unsigned what = random() % 100;
            if (what < 70) {
                // Mostly newer rows; now and then an older one, which must change nothing.
                std::int64_t at = what < 65 ? ++clock : clock - static_cast<std::int64_t>(random() % 3000);
                // A row with an older time can still enter, when its nickname has no row or an
                // even older one. The model settles that by the same rule.
                apply(ranking, model, Put{row(nickname(4000), score(), at, 1 + random() % 3)});
            } else if (what < 80) {
                std::vector<ScoreRow> batch;
                // The size is drawn once, from 0 to 19, so empty batches occur too.
                for (unsigned k = random() % 20; k > 0; --k) batch.push_back(row(nickname(4000), score(), ++clock));
                apply(ranking, model, PutAll{batch});
            } else {
                std::string name = nickname(4000);
                // The expected answer is read from the model before the step changes it.
                apply(ranking, model, Remove{name, model.rows.count(name) > 0});
            }
            // A full comparison sorts the model and asks for each rank, so it's made ten times in
            // the 30,000 changes.
            if (i % 3000 == 2999) expect_same(ranking, model, "after change " + std::to_string(i + 1));
        }
        // Drain it almost whole, then fill it again.
        while (model.rows.size() > 3) {
            // The name is copied because the step erases the map entry it comes from. Going by
            // nickname takes rows from scattered places in the rank order.
            std::string name = model.rows.begin()->first;
            apply(ranking, model, Remove{name, true});
        }
        expect_same(ranking, model, "drained");
        for (int i = 0; i < 2000; ++i) apply(ranking, model, Put{row(nickname(100'000), score(), ++clock)});
        expect_same(ranking, model, "filled again");
    }
}

TEST(Ranking, GenerationMovesWithEveryChangeAndTopTellsItsOwn) {
    Ranking ranking;
    std::uint64_t seen = ranking.generation();
    // Each call remembers the generation it saw, so it answers for the changes since the previous
    // call. A second call with no change between gives false.
    auto moved = [&] {
        std::uint64_t now = ranking.generation();
        bool changed = now != seen;
        seen = now;
        return changed;
    };
    ranking.put(row("ann", 1, 1));
    EXPECT_TRUE(moved());
    ranking.put_all({row("bob", 2, 2)});
    EXPECT_TRUE(moved());
    {
        Ranking::Loader loader = ranking.load();
        loader.add(row("cy", 3, 3));
        loader.finish();
    }
    EXPECT_TRUE(moved());
    EXPECT_TRUE(ranking.remove("ann"));
    EXPECT_TRUE(moved());
    // A remove that finds nothing must leave the generation alone, or readers comparing
    // generations would take the board for changed.
    EXPECT_FALSE(ranking.remove("ann"));
    EXPECT_FALSE(moved());
    std::uint64_t taken = 0;
    ranking.top(5, &taken);
    EXPECT_EQ(taken, ranking.generation());
}

TEST(Ranking, LoaderDroppedWithoutFinishShowsNothing) {
    Ranking ranking;
    {
        // The inner block ends the loader's life with 100 rows added and finish not called.
        Ranking::Loader loader = ranking.load();
        for (const auto& r : numbered(100, 1)) loader.add(r);
    }
    EXPECT_EQ(ranking.size(), 0u);
    EXPECT_EQ(ranking.rank("p1"), std::nullopt);
    EXPECT_TRUE(ranking.top(30).empty());
    // The dropped loader must also leave the ranking able to take another load.
    Ranking::Loader loader = ranking.load();
    for (const auto& r : numbered(1000, 1)) loader.add(r);
    loader.finish();
    EXPECT_EQ(ranking.size(), 1000u);
}

// Readers on many threads while the writer changes the board: every answer is one the board
// held whole at some moment. Run under ThreadSanitizer too.
TEST(Ranking, ReadersOnManyThreadsSeeWholeCommits) {
    Ranking ranking;
    std::vector<ScoreRow> start;
    // Scores start at 1000, the writer below puts none lower, and no p row is removed. The
    // readers' checks rest on these three facts.
    for (int i = 0; i < 2000; ++i) start.push_back(row("p" + std::to_string(i), 1000 + i, i));
    ranking.put_all(start);
    std::atomic<bool> done{false};
    std::atomic<long> checked{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        // Each reader has a generator of its own, as one shared by threads would itself be a race.
        // `t` is captured by value because the loop goes on changing it.
        readers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            while (!done.load()) {
                std::string name = "p" + std::to_string(random() % 2000);
                auto place = ranking.rank(name);
                ASSERT_TRUE(place.has_value()) << name;
                ASSERT_GE(*place, 1u);
                // 2000 p rows, plus one for the nickname that comes and goes.
                ASSERT_LE(*place, 2001u);
                std::vector<ScoreRow> top = ranking.top(30);
                ASSERT_EQ(top.size(), 30u);
                for (std::size_t i = 1; i < top.size(); ++i) ASSERT_GE(top[i - 1].score, top[i].score);
                // With at least 2000 rows of 1000 or more, a lower threshold would mean that a
                // half-made board was seen.
                ASSERT_EQ(ranking.threshold() >= 1000, true);
                checked.fetch_add(1);
            }
        });
    }
    // Starts above the times of the first rows, which end at 1999, so that each put replaces its
    // row.
    std::int64_t clock = 10'000;
    for (int i = 0; i < 3000; ++i) {
        int a = i % 2000, b = (i * 7) % 2000;
        // The two names can be the same, as at i = 0 where both are p0. The second row then wins:
        // a braced list is evaluated left to right, so its time is the newer one.
        ranking.put_all({row("p" + std::to_string(a), 1000 + (i * 13) % 5000, ++clock),
                         row("p" + std::to_string(b), 1000 + (i * 17) % 5000, ++clock)});
        // A nickname that comes and goes, as moderation makes it.
        if (i % 2 == 0) {
            ranking.put(row("extra", 1'000'000, ++clock));
        } else {
            ASSERT_TRUE(ranking.remove("extra"));
        }
    }
    done.store(true);
    for (auto& reader : readers) reader.join();
    // Guards against a pass in which no reader completed a round.
    EXPECT_GT(checked.load(), 0);
}

}  // namespace
