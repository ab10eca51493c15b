/*
 * Checks the JSON text the client writes and reads: write_json against exact expected bytes,
 * shortest_double against the number it came from, and parse_json_text against its depth limit,
 * broken input, lone surrogate escapes and a large answer. Expected values are mostly built with
 * the same parser the reader tests exercise, so a fault in reading can also show up as a failure
 * in a writer test. The small text builders serve the depth tests, which need one input exactly at
 * the limit and one just past it. No state is shared between the tests.
 */
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "client/json_form.h"

namespace {

using Json = nlohmann::ordered_json;

// One value and the exact text write_json must give for it; name only labels a failure.
struct WriteCase {
    const char* name;
    Json value;
    std::string expected;
};

// Builds values through the reader under test. The ordered JSON type keeps members in the order of
// the text, which the z, a, m case depends on.
Json parsed(const std::string& text) { return parse_json_text(text); }

TEST(JsonWriter, WritesTheProgramsFormByteForByte) {
    // Expected texts have a space after each comma and colon, and escape what is not ASCII. The
    // literal with the broken byte is split in two because b is a hex digit and would otherwise be
    // drawn into the \xff escape.
    const WriteCase cases[] = {
        {"first profile", parsed(R"({"nickname":"","best_score":0})"), R"({"nickname": "", "best_score": 0})"},
        {"members keep the order received", parsed(R"({"z":1,"a":2,"m":3})"), R"({"z": 1, "a": 2, "m": 3})"},
        {"short escapes", Json("q\"b\\s\bf\fn\nr\rt\t"), R"("q\"b\\s\bf\fn\nr\rt\t")"},
        {"other control characters and DEL", Json(std::string("\x01\x1f\x7f", 3)), R"("\u0001\u001f\u007f")"},
        {"slash and printable ASCII stay as they are", Json("a/b ~!"), R"("a/b ~!")"},
        {"non-ASCII in lower-case hex", Json("Zo\xc3\xab \xe2\x82\xac \xef\xbf\xbf"), R"("Zo\u00eb \u20ac \uffff")"},
        {"beyond U+FFFF as a surrogate pair", Json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
        {"keys are escaped like texts", parsed(R"({"k\u00e9y\n": true})"), R"({"k\u00e9y\n": true})"},
        {"a byte that is not UTF-8",
         Json(std::string("a\xff"
                          "b")),
         R"("a\ufffdb")"},
        {"literals and whole numbers", parsed(R"([true,false,null,0,-17,18446744073709551615])"),
         "[true, false, null, 0, -17, 18446744073709551615]"},
        {"fractions in the shortest form", parsed(R"([1.50,0.1,-2.5e-3,1e300,2.0])"), "[1.5, 0.1, -0.0025, 1e+300, 2]"},
        {"empty containers", parsed(R"({"a":[],"b":{}})"), R"({"a": [], "b": {}})"},
        {"nested rows with further members",
         parsed(R"({"success":true,"scores":[{"nickname":"A b","score":5,"level":2,"extra":{"x":[1,{"y":null}]}},)"
                R"({"level":1,"nickname":"\ud83c\udfae","score":3,"when":"2024-01-01"}]})"),
         R"({"success": true, "scores": [{"nickname": "A b", "score": 5, "level": 2, "extra": {"x": [1, {"y": null}]}}, )"
         R"({"level": 1, "nickname": "\ud83c\udfae", "score": 3, "when": "2024-01-01"}]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_json(c.value), c.expected) << c.name;
    }
}

// Covers what a byte comparison alone would not: an escaped NUL, a surrogate pair, a quote next to
// a backslash, and a fraction with many digits must all survive writing and reading.
TEST(JsonWriter, OutputReadsBackAsTheSameValue) {
    Json value = parsed(R"({"n":"\u0000\u00e9\ud83d\ude00\"\\","s":[1,-2.25,{"k":[]}],"t":1700000000.123456})");
    EXPECT_EQ(parsed(write_json(value)), value);
}

TEST(JsonWriter, TimestampIsTheShortestFormThatReadsBack) {
    EXPECT_EQ(shortest_double(1700000000.5), "1700000000.5");
    EXPECT_EQ(shortest_double(1700000000.0), "1.7e+09");  // shorter than the plain digits
    EXPECT_EQ(shortest_double(0.1), "0.1");
    // The comparison with strtod is exact, with no tolerance, so one digit too few in the text
    // fails even when the two numbers differ only in their last bit.
    for (double t : {1700000000.123456789, 1699999999.9999998, 1e-7, 123.456}) {
        std::string text = shortest_double(t);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), t) << text;
    }
}

// Depth 3 gives [[[]]]; the innermost list is empty but still counts as a level.
std::string nested_lists(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}. The number in the middle is not a level of its own, so lists and
// objects meet the limit at the same depth.
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(JsonReader, AcceptsSixtyFourLevelsAndRefusesDeeper) {
    EXPECT_NO_THROW(parse_json_text(nested_lists(JSON_DEPTH_LIMIT)));
    EXPECT_NO_THROW(parse_json_text(nested_objects(JSON_DEPTH_LIMIT)));
    EXPECT_THROW(parse_json_text(nested_lists(JSON_DEPTH_LIMIT + 1)), JsonTextError);
    EXPECT_THROW(parse_json_text(nested_objects(JSON_DEPTH_LIMIT + 1)), JsonTextError);
    // Far past the limit the refusal must still come as an exception, not as a crash from
    // recursing as deep as the text goes.
    EXPECT_THROW(parse_json_text(nested_lists(100000)), JsonTextError);
}

TEST(JsonReader, TextThatIsNotJsonThrowsTheParsersMessage) {
    for (std::string text :
         {std::string(), std::string("<html></html>"), std::string("{\"a\": 1"), std::string("\"\xff\""),
          std::string(R"("\u12")"), std::string(R"("\ud800\u")"), std::string("{} x")}) {
        try {
            parse_json_text(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const JsonTextError& e) {
            EXPECT_NE(std::string(e.what()), "") << text;
        }
    }
}

TEST(JsonReader, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
    const std::string FFFD = "\xef\xbf\xbd";
    // The text is what the reader gets, escapes included; expected holds the UTF-8 bytes after
    // reading.
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {R"("a\ud800b")", "a" + FFFD + "b"},
        {R"("\udc00")", FFFD},
        {R"("\ud800\ud800\udc00")", FFFD + "\xf0\x90\x80\x80"},  // the second high one has its pair
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain letters
        {R"("\ud800\n")", FFFD + "\n"},
        {R"("\uDBFF")", FFFD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_text(c.text), Json(c.expected)) << c.text;
    }
    // Keys too, and wherever the text stands in a document.
    const Json doc = parse_json_text(R"({"k\udfff": ["\ud800", {"n": "x\udbff"}]})");
    EXPECT_EQ(doc, Json::parse(R"({"k\ufffd": ["\ufffd", {"n": "x\ufffd"}]})"));
}

// The depth guard once made reading quadratic in the number of rows: 250,000 empty rows in a
// 1 MB answer held the fetch task for 43 s. The deadline only catches that, far above a linear read.
TEST(JsonReader, ManySmallRowsReadInLinearTime) {
    // The first row goes in without a comma, so the list is valid JSON with 250,000 empty objects.
    std::string text = "{\"success\": true, \"scores\": [";
    for (int i = 0; i < 250000; ++i) text += i == 0 ? "{}" : ",{}";
    text += "]}";
    const auto started = std::chrono::steady_clock::now();
    const Json doc = parse_json_text(text);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(doc["scores"].size(), 250000u);
    EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
