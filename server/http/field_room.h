#pragma once
// The memory a session's parser lays a request's fields out in.

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

namespace http_wire {

// Room for the fields of one request, and for the start line the parser keeps apart: a request's
// few fields are laid out here rather than each taken from the heap and given back. A request
// with more than fits takes the rest from the heap.
struct FieldRoom {
    static constexpr std::size_t SIZE = 512;
    alignas(std::max_align_t) std::array<unsigned char, SIZE> bytes;
    std::size_t used = 0;
};

// The allocator a request's parser takes its fields' memory from: the room first, the heap past it.
template <typename T>
class FieldAllocator {
public:
    using value_type = T;
    explicit FieldAllocator(FieldRoom& room) : room_(&room) {}
    template <typename U>
    FieldAllocator(const FieldAllocator<U>& other) : room_(other.room_) {}

    T* allocate(std::size_t n) {
        constexpr std::size_t ALIGN = alignof(std::max_align_t);
        std::size_t size = (n * sizeof(T) + ALIGN - 1) / ALIGN * ALIGN;
        if (size > FieldRoom::SIZE - room_->used) return static_cast<T*>(::operator new(n * sizeof(T)));
        void* at = room_->bytes.data() + room_->used;
        room_->used += size;
        return static_cast<T*>(at);
    }
    // Room is taken back all at once, when the next request's parser is made.
    void deallocate(T* p, std::size_t n) {
        auto at = reinterpret_cast<std::uintptr_t>(p);
        auto first = reinterpret_cast<std::uintptr_t>(room_->bytes.data());
        if (at >= first && at < first + FieldRoom::SIZE) return;
        ::operator delete(p, n * sizeof(T));
    }

    template <typename U>
    bool operator==(const FieldAllocator<U>& other) const {
        return room_ == other.room_;
    }
    template <typename U>
    bool operator!=(const FieldAllocator<U>& other) const {
        return room_ != other.room_;
    }

private:
    template <typename U>
    friend class FieldAllocator;
    FieldRoom* room_;
};

// The parser of a request that is not plain, its fields in the session's FieldRoom.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body, FieldAllocator<char>>;

}  // namespace http_wire
