#include "common/nickname_skeleton.h"

#include <unicode/unorm2.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

struct CloseChecker {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Opening a checker reads ICU's confusable data, far dearer than one skeleton; made once, never
// changed after, and ICU lets any number of threads take skeletons from one checker at once.
const USpoofChecker& checker() {
    static const std::unique_ptr<USpoofChecker, CloseChecker> made = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, CloseChecker> opened(uspoof_open(&status));
        if (U_FAILURE(status))
            throw std::runtime_error(std::string("cannot open ICU's confusables: ") + u_errorName(status));
        return opened;
    }();
    return *made;
}

// The combining marks that put accents on letters (the blocks of combining diacritical marks):
// an accent is too small to tell two names apart on the board. Marks that are letters' own
// parts in other scripts (vowel signs, viramas) stay.
bool is_accent(UChar32 c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Runs `fill(buffer, capacity, status)` once, and again with room enough when the first buffer
// was too small, as ICU's functions ask.
template <typename Char, typename Fill>
std::vector<Char> grown(std::size_t guess, Fill fill) {
    std::vector<Char> buffer(guess);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = fill(buffer.data(), static_cast<int32_t>(buffer.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = fill(buffer.data(), static_cast<int32_t>(buffer.size()), &status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("nickname skeleton: ") + u_errorName(status));
    buffer.resize(static_cast<std::size_t>(length));
    return buffer;
}

}  // namespace

std::string nickname_skeleton(std::string_view nickname) {
    const auto length = static_cast<int32_t>(nickname.size());
    std::vector<UChar> text = grown<UChar>(nickname.size() + 1, [&](UChar* out, int32_t room, UErrorCode* status) {
        int32_t written = 0;
        u_strFromUTF8WithSub(out, room, &written, nickname.data(), length, 0xFFFD, nullptr, status);
        return written;
    });
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* folding = unorm2_getNFKCCasefoldInstance(&status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("nickname skeleton: ") + u_errorName(status));
    std::vector<UChar> folded = grown<UChar>(text.size() * 2 + 8, [&](UChar* out, int32_t room, UErrorCode* error) {
        return unorm2_normalize(folding, text.data(), static_cast<int32_t>(text.size()), out, room, error);
    });
    // The skeleton comes decomposed, so each accent is a code point of its own here.
    std::vector<UChar> skeleton = grown<UChar>(folded.size() * 2 + 8, [&](UChar* out, int32_t room, UErrorCode* error) {
        return uspoof_getSkeleton(&checker(), 0, folded.data(), static_cast<int32_t>(folded.size()), out, room, error);
    });
    std::vector<UChar> kept;
    kept.reserve(skeleton.size());
    for (std::size_t i = 0; i < skeleton.size();) {
        std::size_t start = i;
        UChar32 c;
        U16_NEXT(skeleton.data(), i, skeleton.size(), c);
        if (!is_accent(c)) kept.insert(kept.end(), skeleton.begin() + start, skeleton.begin() + i);
    }
    std::vector<char> bytes = grown<char>(kept.size() * 3 + 1, [&](char* out, int32_t room, UErrorCode* error) {
        int32_t written = 0;
        u_strToUTF8(out, room, &written, kept.data(), static_cast<int32_t>(kept.size()), error);
        return written;
    });
    return std::string(bytes.begin(), bytes.end());
}
