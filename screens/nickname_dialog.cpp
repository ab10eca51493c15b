#include "screens/nickname_dialog.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "common/nickname_rule.h"
#include "common/top_list.h"
#include "common/utf8.h"
#include "screens/screen_parts.h"

namespace {
constexpr SDL_Color BEST_SCORE_YELLOW{200, 200, 0, 255};
constexpr SDL_Color WARNING_RED{255, 100, 100, 255};
constexpr SDL_Color INSTRUCTION_GREY{150, 150, 150, 255};
constexpr SDL_Color BOX_FILL{50, 50, 50, 255};
constexpr SDL_Color BOX_OUTLINE{100, 100, 100, 255};

constexpr int TITLE_Y = 100;
constexpr int SCORE_LINE_Y = 180;
constexpr int BEST_SCORE_Y = 220;
constexpr int THRESHOLD_Y = 260;
constexpr int WARNING_Y = 300;
constexpr int PROMPT_Y = 340;
constexpr SDL_Rect INPUT_BOX{200, 390, 400, 50};
constexpr int OUTLINE_WIDTH = 3;
constexpr int TYPED_X = 210;
constexpr int TYPED_Y = 400;
constexpr int FIRST_INSTRUCTION_Y = 470;
constexpr int INSTRUCTION_PITCH = 35;
constexpr std::uint32_t CARET_PERIOD_MS = 1000;
constexpr std::uint32_t CARET_SHOWN_MS = 500;

// A press whose text is not exactly one valid code point is a broken or composed input.
bool is_one_character(std::string_view text) {
    if (text.empty()) return false;
    const Utf8Sequence sequence = next_utf8_sequence(text, 0);
    return sequence.valid && sequence.length == text.size();
}

// The text holds only what the nickname rule let in, so it is valid UTF-8 throughout.
void remove_last_code_point(std::string& text) {
    if (text.empty()) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(text.size());
    U8_BACK_1(bytes, 0, i);
    text.resize(static_cast<std::size_t>(i));
}

void type_character(std::string& typed, const std::string& text) {
    if (!is_one_character(text)) return;
    // What no later key would mend is refused as it is typed.
    if (typed_nickname_problem(typed + text)) return;
    typed += text;
}

// A nickname the service refuses would leave the player refused at every submission. What
// typing lets through and the rule still refuses whole shows nothing but blanks, which the
// player sees as an empty box: Enter closes as on an empty one, and on any other refused text
// that reached the box whole.
NicknameKeyAnswer confirm(const std::string& typed) {
    const std::string_view nickname = trimmed_nickname(typed);
    if (nickname_problem(nickname)) return {NicknameKeyAnswer::Kind::closed, {}};
    return {NicknameKeyAnswer::Kind::confirmed, std::string(nickname)};
}

void draw_input_box(ScreenCanvas& canvas) {
    const SDL_Rect box = INPUT_BOX;
    fill_screen_area(canvas, box, BOX_FILL);
    const SDL_Rect edges[] = {
        {box.x, box.y, box.w, OUTLINE_WIDTH},
        {box.x, box.y + box.h - OUTLINE_WIDTH, box.w, OUTLINE_WIDTH},
        {box.x, box.y, OUTLINE_WIDTH, box.h},
        {box.x + box.w - OUTLINE_WIDTH, box.y, OUTLINE_WIDTH, box.h},
    };
    for (const SDL_Rect& edge : edges) fill_screen_area(canvas, edge, BOX_OUTLINE);
}

}  // namespace

NicknameKeyAnswer take_nickname_key(std::string& typed, const InputEvent& event) {
    if (event.kind != EventKind::KeyDown) return {};
    switch (event.key) {
    case Key::Return: return confirm(typed);
    case Key::Escape: return {NicknameKeyAnswer::Kind::closed, {}};
    case Key::Backspace: remove_last_code_point(typed); break;
    default: type_character(typed, event.text); break;
    }
    return {};
}

std::string typed_with_caret(const std::string& typed, std::uint32_t ticks) {
    const bool caret_shown = ticks % CARET_PERIOD_MS < CARET_SHOWN_MS;
    return caret_shown ? typed + "|" : typed;
}

void draw_nickname_input_texts(ScreenCanvas& canvas, const NicknameInputInputs& in) {
    TTF_Font* font = canvas.font.get();
    const auto centred = [&](SDL_Color colour, int y, const std::string& text) {
        draw_centred_screen_text(canvas, font, colour, y, text);
    };
    draw_centred_screen_text(canvas, canvas.title_font.get(), YELLOW, TITLE_Y, "HIGH SCORE ACHIEVED!");
    centred(WHITE, SCORE_LINE_Y,
            "Your Score: " + std::to_string(in.score) + " (Level: " + std::to_string(in.level + 1) + ")");
    if (in.best_score > 0)
        centred(BEST_SCORE_YELLOW, BEST_SCORE_Y, "Your Best Score: " + std::to_string(in.best_score));
    if (!in.fetching && !in.failed) {
        centred(LIGHT_GREY, THRESHOLD_Y,
                "Threshold for Top " + std::to_string(TOP_LIST_SIZE) + ": " + std::to_string(in.threshold));
    } else if (in.fetching) {
        centred(LIGHT_GREY, THRESHOLD_Y, "Checking leaderboard threshold...");
    }
    if (in.failed) centred(WARNING_RED, WARNING_Y, "Warning: Cannot connect to server. Score may not be saved.");
    centred(LIGHT_GREY, PROMPT_Y, "Enter your nickname (max " + std::to_string(MAX_NICKNAME_CODE_POINTS) + " chars):");
    draw_input_box(canvas);
    draw_screen_text(canvas, canvas.nickname_font.get(), WHITE, TYPED_X, TYPED_Y, in.typed);
    const char* const instructions[] = {
        "Press ENTER to submit",
        "Nickname will be saved locally for future use",
        "Only your highest score will be kept on the leaderboard",
        "Press ESC to cancel (score will not be submitted)",
    };
    int y = FIRST_INSTRUCTION_Y;
    for (const char* line : instructions) {
        centred(INSTRUCTION_GREY, y, line);
        y += INSTRUCTION_PITCH;
    }
}

void show_nickname_input(ScreenCanvas& canvas, const NicknameInputInputs& inputs) {
    draw_dimming_layer(canvas);
    draw_nickname_input_texts(canvas, inputs);
}
