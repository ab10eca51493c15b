#include "server/ranking/ranking.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace {

// Rank order: higher score first, then the score reached first; rows equal in both (only a
// database edited by hand holds them) follow their nicknames, so that each still has one place.
struct Key {
    std::int64_t score;
    std::int64_t achieved_us;
};

constexpr std::uint32_t NO_ROW = UINT32_MAX;
// Rows are kept in chunks, so that a growing board never copies the rows it already holds.
constexpr std::size_t ROWS_PER_CHUNK = std::size_t{1} << 16;
// Nicknames are packed one after another in chunks of this size, each behind its length.
constexpr std::size_t NAME_CHUNK_BITS = 20;
constexpr std::size_t NAME_CHUNK = std::size_t{1} << NAME_CHUNK_BITS;
constexpr std::size_t MAX_NAME_CHUNKS = std::size_t{1} << (32 - NAME_CHUNK_BITS);
// Entries per block of the order: a block is a few pages, moved with one memmove on a change,
// and a million rows make about two thousand of them, whose counts a change walks.
constexpr std::size_t BLOCK_CAPACITY = 512;
// A loaded board leaves room in each block, so that the first changes do not split them all.
constexpr std::size_t LOADED_FILL = BLOCK_CAPACITY * 7 / 8;
// Rows a non-bulk loader puts under one hold of the lock.
constexpr std::size_t LOAD_SLICE = 4096;

}  // namespace

// Every row of the board: its numbers, its nickname, an index from nickname to row, and the
// order, kept as a list of sorted blocks with the count of entries before each one. A rank is
// a search among the blocks' first entries, one inside a block, and an addition.
struct Ranking::Board {
    struct Held {
        std::int64_t score;
        std::int64_t achieved_us;
        std::uint32_t name;
        // Levels stored are at most a million, which leaves a bit of the word for the mark.
        std::int32_t level : 31;
        bool verified : 1;
    };
    static_assert(sizeof(Held) == 24, "a large board holds millions of these");
    struct Slot {
        std::uint32_t row;
        std::uint32_t hash;  // the low bits of the nickname's hash; the slot it belongs in
    };
    struct Block {
        std::uint32_t count = 0;
        Key keys[BLOCK_CAPACITY];
        std::uint32_t rows[BLOCK_CAPACITY];
    };
    struct First {
        Key key;
        std::uint32_t row;
    };

    std::vector<std::unique_ptr<char[]>> name_chunks;
    std::size_t name_used = NAME_CHUNK;
    std::vector<std::unique_ptr<Held[]>> row_chunks;
    std::uint32_t rows_made = 0;
    std::vector<std::uint32_t> free_rows;
    std::size_t live = 0;
    std::unique_ptr<Slot[]> slots;
    std::size_t slot_mask = 0;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<First> firsts;
    std::vector<std::uint32_t> before;

    // --- rows and nicknames

    Held& row(std::uint32_t id) { return row_chunks[id / ROWS_PER_CHUNK][id % ROWS_PER_CHUNK]; }
    const Held& row(std::uint32_t id) const { return row_chunks[id / ROWS_PER_CHUNK][id % ROWS_PER_CHUNK]; }
    static Key key_of(const Held& held) { return {held.score, held.achieved_us}; }

    std::string_view name(std::uint32_t id) const {
        std::uint32_t ref = row(id).name;
        const char* at = name_chunks[ref >> NAME_CHUNK_BITS].get() + (ref & (NAME_CHUNK - 1));
        std::uint32_t length = static_cast<unsigned char>(*at);
        if (length < 255) return {at + 1, length};
        std::memcpy(&length, at + 1, sizeof length);
        return {at + 5, length};
    }

    std::uint32_t add_name(std::string_view text) {
        std::size_t header = text.size() < 255 ? 1 : 5;
        std::size_t need = header + text.size();
        if (name_used + need > NAME_CHUNK) {
            if (name_chunks.size() == MAX_NAME_CHUNKS) throw std::length_error("no room left for nicknames");
            name_chunks.push_back(std::make_unique_for_overwrite<char[]>(std::max(NAME_CHUNK, need)));
            name_used = 0;
        }
        char* at = name_chunks.back().get() + name_used;
        if (header == 1) {
            *at = static_cast<char>(text.size());
        } else {
            *at = static_cast<char>(255);
            auto length = static_cast<std::uint32_t>(text.size());
            std::memcpy(at + 1, &length, sizeof length);
        }
        std::memcpy(at + header, text.data(), text.size());
        auto ref = static_cast<std::uint32_t>(((name_chunks.size() - 1) << NAME_CHUNK_BITS) | name_used);
        // A nickname longer than a chunk has one of its own; the next one starts another.
        name_used = need > NAME_CHUNK ? NAME_CHUNK : name_used + need;
        return ref;
    }

    std::uint32_t add_row(std::string_view nickname, const Held& numbers) {
        std::uint32_t id;
        if (!free_rows.empty()) {
            id = free_rows.back();
            free_rows.pop_back();
        } else {
            if (rows_made == NO_ROW) throw std::length_error("too many rows");
            id = rows_made++;
            if (id / ROWS_PER_CHUNK == row_chunks.size()) {
                row_chunks.push_back(std::make_unique_for_overwrite<Held[]>(ROWS_PER_CHUNK));
            }
        }
        Held& held = row(id);
        held = numbers;
        held.name = add_name(nickname);
        ++live;
        return id;
    }

    // --- the index, open addressing with linear probing

    static std::uint32_t hash_of(std::string_view text) {
        return static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
    }

    std::uint32_t find(std::string_view nickname, std::uint32_t hash) const {
        if (!slots) return NO_ROW;
        for (std::size_t at = hash & slot_mask;; at = (at + 1) & slot_mask) {
            const Slot& slot = slots[at];
            if (slot.row == NO_ROW) return NO_ROW;
            if (slot.hash == hash && name(slot.row) == nickname) return slot.row;
        }
    }

    void place(std::uint32_t id, std::uint32_t hash) {
        std::size_t at = hash & slot_mask;
        while (slots[at].row != NO_ROW) at = (at + 1) & slot_mask;
        slots[at] = {id, hash};
    }

    // At most three quarters full, so that a miss ends within a few slots.
    void make_room(std::size_t rows) {
        std::size_t wanted = 16;
        while (wanted * 3 < rows * 4) wanted *= 2;
        if (slots && wanted <= slot_mask + 1) return;
        std::unique_ptr<Slot[]> old = std::move(slots);
        std::size_t old_size = old ? slot_mask + 1 : 0;
        slots = std::make_unique_for_overwrite<Slot[]>(wanted);
        std::fill_n(slots.get(), wanted, Slot{NO_ROW, 0});
        slot_mask = wanted - 1;
        for (std::size_t i = 0; i < old_size; ++i) {
            if (old[i].row != NO_ROW) place(old[i].row, old[i].hash);
        }
    }

    void index(std::uint32_t id, std::uint32_t hash) {
        if (!slots || (live + 1) * 4 > (slot_mask + 1) * 3)
            make_room(std::max<std::size_t>(live + 1, (slot_mask + 1) * 3 / 2));
        place(id, hash);
    }

    // Later slots of the same run move back into the gap, so that no search stops at it early.
    void unindex(std::uint32_t id, std::uint32_t hash) {
        std::size_t gap = hash & slot_mask;
        while (slots[gap].row != id) gap = (gap + 1) & slot_mask;
        for (std::size_t next = (gap + 1) & slot_mask; slots[next].row != NO_ROW; next = (next + 1) & slot_mask) {
            std::size_t home = slots[next].hash & slot_mask;
            // The slot may fill the gap when its home is not within (gap, next].
            if (((next - home) & slot_mask) >= ((next - gap) & slot_mask)) {
                slots[gap] = slots[next];
                gap = next;
            }
        }
        slots[gap] = {NO_ROW, 0};
    }

    // --- the order

    bool ahead(const Key& a, std::uint32_t row_a, const Key& b, std::uint32_t row_b) const {
        if (a.score != b.score) return a.score > b.score;
        if (a.achieved_us != b.achieved_us) return a.achieved_us < b.achieved_us;
        return row_a != row_b && name(row_a) < name(row_b);
    }

    // The block an entry is in or belongs in: the last whose first entry is not behind it.
    std::size_t block_for(const Key& key, std::uint32_t id) const {
        auto after = std::upper_bound(firsts.begin(), firsts.end(), First{key, id},
                                      [this](const First& a, const First& b) {
                                          return ahead(a.key, a.row, b.key, b.row);
                                      });
        return after == firsts.begin() ? 0 : static_cast<std::size_t>(after - firsts.begin()) - 1;
    }

    std::size_t place_in_block(const Block& block, const Key& key, std::uint32_t id) const {
        std::size_t low = 0, high = block.count;
        while (low < high) {
            std::size_t mid = (low + high) / 2;
            if (ahead(block.keys[mid], block.rows[mid], key, id)) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        return low;
    }

    void shift_counts_after(std::size_t b, int by) {
        for (std::size_t i = b + 1; i < before.size(); ++i) before[i] += static_cast<std::uint32_t>(by);
    }

    void order_insert(std::uint32_t id) {
        Key key = key_of(row(id));
        if (blocks.empty()) {
            blocks.push_back(std::make_unique<Block>());
            firsts.push_back({key, id});
            before.push_back(0);
        }
        std::size_t b = block_for(key, id);
        std::size_t at = place_in_block(*blocks[b], key, id);
        if (blocks[b]->count == BLOCK_CAPACITY) {
            auto upper = std::make_unique<Block>();
            constexpr std::size_t half = BLOCK_CAPACITY / 2;
            Block& lower = *blocks[b];
            upper->count = BLOCK_CAPACITY - half;
            std::copy_n(lower.keys + half, upper->count, upper->keys);
            std::copy_n(lower.rows + half, upper->count, upper->rows);
            lower.count = half;
            firsts.insert(firsts.begin() + static_cast<long>(b) + 1, {upper->keys[0], upper->rows[0]});
            before.insert(before.begin() + static_cast<long>(b) + 1, before[b] + half);
            blocks.insert(blocks.begin() + static_cast<long>(b) + 1, std::move(upper));
            if (at > half) {
                ++b;
                at -= half;
            }
        }
        Block& block = *blocks[b];
        std::move_backward(block.keys + at, block.keys + block.count, block.keys + block.count + 1);
        std::move_backward(block.rows + at, block.rows + block.count, block.rows + block.count + 1);
        block.keys[at] = key;
        block.rows[at] = id;
        ++block.count;
        if (at == 0) firsts[b] = {key, id};
        shift_counts_after(b, 1);
    }

    void order_erase(std::uint32_t id) {
        Key key = key_of(row(id));
        std::size_t b = block_for(key, id);
        Block& block = *blocks[b];
        std::size_t at = place_in_block(block, key, id);
        std::move(block.keys + at + 1, block.keys + block.count, block.keys + at);
        std::move(block.rows + at + 1, block.rows + block.count, block.rows + at);
        --block.count;
        shift_counts_after(b, -1);
        if (block.count == 0) {
            drop_block(b);
            return;
        }
        if (at == 0) firsts[b] = {block.keys[0], block.rows[0]};
        // Blocks that drain are joined, so that removals cannot leave many nearly empty ones.
        if (b + 1 < blocks.size() && block.count + blocks[b + 1]->count <= BLOCK_CAPACITY / 2) {
            join_with_next(b);
        } else if (b > 0 && block.count + blocks[b - 1]->count <= BLOCK_CAPACITY / 2) {
            join_with_next(b - 1);
        }
    }

    void join_with_next(std::size_t b) {
        Block& into = *blocks[b];
        Block& from = *blocks[b + 1];
        std::copy_n(from.keys, from.count, into.keys + into.count);
        std::copy_n(from.rows, from.count, into.rows + into.count);
        into.count += from.count;
        from.count = 0;
        drop_block(b + 1);
    }

    void drop_block(std::size_t b) {
        blocks.erase(blocks.begin() + static_cast<long>(b));
        firsts.erase(firsts.begin() + static_cast<long>(b));
        before.erase(before.begin() + static_cast<long>(b));
    }

    // The entry at `place`, counted from 0, which must be below `live`.
    std::pair<const Block*, std::size_t> entry_at(std::size_t place) const {
        auto after = std::upper_bound(before.begin(), before.end(), static_cast<std::uint32_t>(place));
        std::size_t b = static_cast<std::size_t>(after - before.begin()) - 1;
        return {blocks[b].get(), place - before[b]};
    }

    std::size_t place_of(std::uint32_t id) const {
        Key key = key_of(row(id));
        std::size_t b = block_for(key, id);
        return before[b] + place_in_block(*blocks[b], key, id);
    }

    // --- the operations

    // A row for a nickname, replacing its row if that is not newer.
    void put(std::string_view nickname, std::int64_t score, std::int64_t level, std::int64_t achieved_us,
             bool verified) {
        Held numbers{score, achieved_us, 0, static_cast<std::int32_t>(level), verified};
        std::uint32_t hash = hash_of(nickname);
        std::uint32_t id = find(nickname, hash);
        if (id == NO_ROW) {
            id = add_row(nickname, numbers);
            index(id, hash);
        } else {
            Held& held = row(id);
            if (held.achieved_us > achieved_us) return;
            order_erase(id);
            numbers.name = held.name;
            held = numbers;
        }
        order_insert(id);
    }

    // A row of a board loaded whole, kept as it comes: `index_all` then finds the rows of each
    // nickname, and `build_order` orders what is left.
    void append(std::string_view nickname, std::int64_t score, std::int64_t level, std::int64_t achieved_us,
                bool verified) {
        add_row(nickname, {score, achieved_us, 0, static_cast<std::int32_t>(level), verified});
    }

    // One pass over the appended rows, the slot of each row a few rows ahead fetched while the
    // current one goes in: the index of a large board is far bigger than the caches. Of two rows
    // of one nickname the newer stays, in the place of the first.
    void index_all() {
        make_room(live);
        constexpr std::uint32_t AHEAD = 8;
        std::uint32_t hashes[AHEAD];
        auto look_ahead = [this](std::uint32_t id) {
            std::uint32_t hash = hash_of(name(id));
            __builtin_prefetch(&slots[hash & slot_mask]);
            return hash;
        };
        std::uint32_t count = rows_made;
        for (std::uint32_t id = 0; id < std::min(AHEAD, count); ++id) hashes[id] = look_ahead(id);
        for (std::uint32_t id = 0; id < count; ++id) {
            std::uint32_t hash = hashes[id % AHEAD];
            if (id + AHEAD < count) hashes[id % AHEAD] = look_ahead(id + AHEAD);
            std::uint32_t first = find(name(id), hash);
            if (first == NO_ROW) {
                place(id, hash);
                continue;
            }
            Held& kept = row(first);
            const Held& later = row(id);
            if (kept.achieved_us <= later.achieved_us) {
                kept.score = later.score;
                kept.achieved_us = later.achieved_us;
                kept.level = later.level;
                kept.verified = later.verified;
            }
            free_rows.push_back(id);
            --live;
        }
    }

    // Every row not freed, by id.
    template <typename Each>
    void for_each_row(Each&& each) const {
        std::vector<std::uint32_t> freed = free_rows;
        std::sort(freed.begin(), freed.end());
        auto next_freed = freed.begin();
        for (std::uint32_t id = 0; id < rows_made; ++id) {
            if (next_freed != freed.end() && *next_freed == id) {
                ++next_freed;
                continue;
            }
            each(id);
        }
    }

    bool remove(std::string_view nickname) {
        std::uint32_t hash = hash_of(nickname);
        std::uint32_t id = find(nickname, hash);
        if (id == NO_ROW) return false;
        order_erase(id);
        unindex(id, hash);
        free_rows.push_back(id);
        --live;
        return true;
    }

    // The order of every row at once, for a board filled without it: one sort, then the blocks
    // filled from the front.
    void build_order() {
        struct Entry {
            Key key;
            std::uint32_t row;
        };
        std::vector<Entry> entries;
        entries.reserve(live);
        for_each_row([&](std::uint32_t id) { entries.push_back({key_of(row(id)), id}); });
        auto in_order = [this](const Entry& a, const Entry& b) { return ahead(a.key, a.row, b.key, b.row); };
        if (!std::is_sorted(entries.begin(), entries.end(), in_order)) {
            std::sort(entries.begin(), entries.end(), in_order);
        }
        blocks.clear();
        firsts.clear();
        before.clear();
        std::size_t blocks_needed = (entries.size() + LOADED_FILL - 1) / LOADED_FILL;
        blocks.reserve(blocks_needed);
        firsts.reserve(blocks_needed);
        before.reserve(blocks_needed);
        for (std::size_t start = 0; start < entries.size(); start += LOADED_FILL) {
            auto block = std::make_unique<Block>();
            block->count = static_cast<std::uint32_t>(std::min(LOADED_FILL, entries.size() - start));
            for (std::size_t i = 0; i < block->count; ++i) {
                block->keys[i] = entries[start + i].key;
                block->rows[i] = entries[start + i].row;
            }
            firsts.push_back({block->keys[0], block->rows[0]});
            before.push_back(static_cast<std::uint32_t>(start));
            blocks.push_back(std::move(block));
        }
    }

    std::int64_t threshold() const {
        if (live < TOP_LIST_SIZE) return 0;
        auto [block, at] = entry_at(TOP_LIST_SIZE - 1);
        return block->keys[at].score;
    }
};

Ranking::Ranking() : board_(std::make_unique<Board>()) {}
Ranking::~Ranking() = default;

void Ranking::publish_locked() {
    threshold_.store(board_->threshold(), std::memory_order_release);
    size_.store(board_->live, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_release);
}

void Ranking::index_look_alikes() { look_alikes_ = std::make_unique<LookAlikeIndex>(); }

bool Ranking::is_new_look_alike(std::string_view nickname) const {
    return look_alikes_ && look_alikes_->new_look_alike(nickname);
}

void Ranking::put(ScoreRow row) {
    if (look_alikes_) look_alikes_->add(row.nickname);
    std::lock_guard guard(lock_);
    board_->put(row.nickname, row.score, row.level, row.achieved_us, row.verified);
    publish_locked();
}

void Ranking::put_all(std::vector<ScoreRow> rows) {
    if (look_alikes_) {
        for (const ScoreRow& row : rows) look_alikes_->add(row.nickname);
    }
    if (size() == 0) {
        auto board = std::make_unique<Board>();
        for (const ScoreRow& row : rows)
            board->append(row.nickname, row.score, row.level, row.achieved_us, row.verified);
        rows = {};
        board->index_all();
        board->build_order();
        adopt(std::move(board), true);
        return;
    }
    std::lock_guard guard(lock_);
    for (const ScoreRow& row : rows) board_->put(row.nickname, row.score, row.level, row.achieved_us, row.verified);
    publish_locked();
}

bool Ranking::remove(std::string_view nickname) {
    {
        std::lock_guard guard(lock_);
        if (!board_->remove(nickname)) return false;
        publish_locked();
    }
    if (look_alikes_) look_alikes_->remove(nickname);
    return true;
}

void Ranking::adopt(std::unique_ptr<Board> board, bool whole) {
    std::unique_lock guard(lock_);
    if (board_->live == 0) {
        std::swap(board_, board);
        publish_locked();
        guard.unlock();
        return;  // the empty board goes with `board`, outside the lock
    }
    // Another writer came first: the rows go in as puts, newest winning as ever.
    std::size_t in_slice = 0;
    board->for_each_row([&](std::uint32_t id) {
        const Board::Held& held = board->row(id);
        board_->put(board->name(id), held.score, held.level, held.achieved_us, held.verified);
        if (!whole && ++in_slice == LOAD_SLICE) {
            publish_locked();
            guard.unlock();
            in_slice = 0;
            guard.lock();
        }
    });
    publish_locked();
}

std::vector<ScoreRow> Ranking::top(std::size_t limit, std::uint64_t* generation) const {
    std::shared_lock guard(lock_);
    if (generation) *generation = generation_.load(std::memory_order_relaxed);
    const Board& board = *board_;
    std::vector<ScoreRow> result;
    result.reserve(std::min(limit, board.live));
    for (const auto& block : board.blocks) {
        for (std::size_t i = 0; i < block->count && result.size() < limit; ++i) {
            std::uint32_t id = block->rows[i];
            const Board::Held& held = board.row(id);
            result.push_back({std::string(board.name(id)), held.score, held.level, held.achieved_us, held.verified});
        }
        if (result.size() == limit) break;
    }
    return result;
}

std::optional<std::size_t> Ranking::rank(std::string_view nickname) const {
    std::shared_lock guard(lock_);
    const Board& board = *board_;
    std::uint32_t id = board.find(nickname, Board::hash_of(nickname));
    if (id == NO_ROW) return std::nullopt;
    return board.place_of(id) + 1;
}

std::optional<std::int64_t> Ranking::score_of(std::string_view nickname) const {
    std::shared_lock guard(lock_);
    const Board& board = *board_;
    std::uint32_t id = board.find(nickname, Board::hash_of(nickname));
    if (id == NO_ROW) return std::nullopt;
    return board.row(id).score;
}

Ranking::Loader Ranking::load() { return Loader(*this); }

Ranking::Loader::Loader(Ranking& ranking) : ranking_(&ranking) {
    if (ranking.size() == 0) built_ = std::make_unique<Board>();
}

Ranking::Loader::~Loader() = default;

void Ranking::Loader::add(std::string_view nickname, std::int64_t score, std::int64_t level, std::int64_t achieved_us,
                          bool verified) {
    if (built_) {
        if (ranking_->look_alikes_) ranking_->look_alikes_->add(nickname);
        return built_->append(nickname, score, level, achieved_us, verified);
    }
    pending_.push_back({std::string(nickname), score, level, achieved_us, verified});
    if (pending_.size() == LOAD_SLICE) {
        ranking_->put_all(std::move(pending_));
        pending_.clear();
    }
}

void Ranking::Loader::finish() {
    if (!ranking_) return;
    if (built_) {
        built_->index_all();
        built_->build_order();
        ranking_->adopt(std::move(built_), false);
    } else if (!pending_.empty()) {
        ranking_->put_all(std::move(pending_));
        pending_.clear();
    }
    ranking_ = nullptr;
}
