// The English of the logic's Chinese texts: the table's shape, the lookup steps in their order,
// a screen's own pairs winning over the table, and every Chinese text written in the app's and
// the relay's sources translating to English without any Chinese left.
#include "app/ui/system_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/core/state_error.h"
#include "lumavine/build_settings.h"

namespace lumavine {
namespace {

// Whether UTF-8 `text` holds a CJK ideograph or CJK / full-width punctuation.
bool hasCjk(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = byte;
        std::size_t length = 1;
        if (byte >= 0xF0) {
            cp = byte & 0x07U;
            length = 4;
        } else if (byte >= 0xE0) {
            cp = byte & 0x0FU;
            length = 3;
        } else if (byte >= 0xC0) {
            cp = byte & 0x1FU;
            length = 2;
        }
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
        }
        i += length;
        if ((cp >= 0x3000 && cp <= 0x303F) || (cp >= 0x3400 && cp <= 0x4DBF) ||
            (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
            (cp >= 0xFF00 && cp <= 0xFFEF)) {
            return true;
        }
    }
    return false;
}

TEST(SystemTextTable, KeysAreUniqueAndEveryEnglishIsWrittenWithoutChinese) {
    std::set<std::string_view> keys;
    for (const TextPair& pair : systemTextTable()) {
        EXPECT_TRUE(keys.insert(pair.chinese).second) << "repeated key " << pair.chinese;
        EXPECT_TRUE(hasCjk(pair.chinese)) << pair.chinese;
        EXPECT_FALSE(pair.english.empty()) << pair.chinese;
        EXPECT_FALSE(hasCjk(pair.english)) << pair.english;
        EXPECT_EQ(pair.english.find("  "), std::string_view::npos) << pair.english;
    }
    // The 243 keys the screens rely on, and the texts added for what the logic also shows.
    EXPECT_GE(systemTextTable().size(), 243U);
}

TEST(SystemTextTable, NoPrefixIsEmptySoEveryStepShortensTheText) {
    for (const TextPair& prefix : systemTextPrefixes()) EXPECT_FALSE(prefix.chinese.empty());
}

struct Case {
    std::string text;
    bool english;
    std::string expected;
};

TEST(TranslateSystemText, FollowsTheStepsInOrder) {
    const std::string suffix = "；语音保留在待发队列，其他消息可以继续发送";
    const std::string suffixEnglish =
        "; the voice message remains queued. Other messages can still be sent.";
    const std::string formatPrefix(kFormatErrorPrefix);
    const std::string statePrefix(kStateErrorPrefix);
    const std::vector<Case> cases = {
        // The renamed product, in both languages.
        {"请更新琥珀港后继续参与讨论。本机聊天记录和待发消息仍然保留。", false,
         "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。"},
        {"请更新琥珀港后继续参与讨论。本机聊天记录和待发消息仍然保留。", true,
         "Update Lumavine to continue chatting. Local history and queued messages are "
         "preserved."},
        // Chinese: unchanged.
        {"邀请码已过期", false, "邀请码已过期"},
        {formatPrefix + "邀请码已过期", false, formatPrefix + "邀请码已过期"},
        // Exact rows; two keys share one English text.
        {"已关闭", true, "Off"},
        {"未开启", true, "Off"},
        {"已开启", true, "On"},
        {"每条消息请限制在4000字节以内", true, "Keep each message within 4,000 bytes"},
        {"请输入完整服务地址，例如 " + std::string(build_settings::exampleServer), true,
         "Enter a complete service URL, such as " + std::string(build_settings::exampleServer)},
        // Exact only: no trimming.
        {" 已开启", true, " 已开启"},
        // Prefixes, translated recursively.
        {"初始化失败：服务返回了无法识别的响应（502）", true,
         "Initialization failed: The service returned an unrecognized response (502)."},
        {"已在本机退出，联网后会自动完成退群：请求失败", true,
         "Left locally; leaving will finish when connected: Request failed"},
        {"无法验证当前参与政策，请联网重试。本机记录保留。参与政策格式无效", true,
         "Unable to verify the current participation policy. Connect and try again. Local "
         "history is preserved. Invalid participation policy format"},
        {formatPrefix + "邀请码已过期", true, "Invitation expired"},
        {statePrefix + "此聊天空间已删除", true, "This space was deleted"},
        {"初始化失败：" + formatPrefix + "消息格式无效", true,
         "Initialization failed: Invalid message format"},
        {formatPrefix, true, ""},
        {"初始化失败：", true, "Initialization failed: "},
        // The voice suffix, after a key and after an unknown front.
        {"群密钥不可用" + suffix, true, "Group key unavailable" + suffixEnglish},
        {"未知原因" + suffix, true, "未知原因" + suffixEnglish},
        {suffix.substr(3), true, suffix.substr(3)},  // shorter than the suffix
        // Number patterns: the number copied as written, the whole text matched.
        {"12 条消息未通过验证，已隔离；其他消息仍正常同步", true,
         "12 messages failed verification and were isolated. Other messages remain available."},
        {"007 条消息未通过验证，已隔离；其他消息仍正常显示", true,
         "007 messages failed verification and were isolated. Other messages remain available."},
        {"x12 条消息未通过验证，已隔离；其他消息仍正常同步", true,
         "x12 条消息未通过验证，已隔离；其他消息仍正常同步"},
        {" 条消息未通过验证，已隔离；其他消息仍正常同步", true,
         " 条消息未通过验证，已隔离；其他消息仍正常同步"},
        {"发现 3 条冲突消息，已以验证通过的云端暂存副本为准", true,
         "3 conflicting messages were replaced with verified relay copies."},
        {"发现 3a 条冲突消息，已以验证通过的云端暂存副本为准", true,
         "发现 3a 条冲突消息，已以验证通过的云端暂存副本为准"},
        {"服务返回了无法识别的响应（）", true, "服务返回了无法识别的响应（）"},
        // Unknown texts and the empty text come back unchanged.
        {"一段没有译文的文字", true, "一段没有译文的文字"},
        {"Plain English", true, "Plain English"},
        {"", true, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translateSystemText(c.text, c.english), c.expected)
            << c.text << (c.english ? " (English)" : " (Chinese)");
    }
}

TEST(TranslateSystemText, AScreensOwnPairWinsOverTheTable) {
    // The home screen words the welcome body in its own way.
    const std::string body = "通过邀请码加入，与朋友自在聊天。";
    const TextPair home[] = {{body, "Join with an invite code and chat with friends."}};
    EXPECT_EQ(translateSystemText(body, true), "Join by invitation and chat freely with friends.");
    EXPECT_EQ(translateSystemText(body, true, home),
              "Join with an invite code and chat with friends.");
    EXPECT_EQ(translateSystemText("初始化失败：" + body, true, home),
              "Initialization failed: Join with an invite code and chat with friends.");
    EXPECT_EQ(translateSystemText(body, false, home), body);
    // Texts the screen does not hold still come from the table.
    EXPECT_EQ(translateSystemText("已复制", true, home), "Copied");
}

TEST(PlainDescription, FormatAndStateErrorsCarryThePrefixesTheTranslationDrops) {
    const std::string format =
        plainDescription(std::make_exception_ptr(FormatException("邀请码已过期")));
    const std::string state =
        plainDescription(std::make_exception_ptr(StateError("入群操作已失效")));
    EXPECT_EQ(format, std::string(kFormatErrorPrefix) + "邀请码已过期");
    EXPECT_EQ(state, std::string(kStateErrorPrefix) + "入群操作已失效");
    EXPECT_EQ(translateSystemText(format, true), "Invitation expired");
    EXPECT_EQ(translateSystemText(state, true), "The join request is no longer valid");
    EXPECT_EQ(plainDescription(std::make_exception_ptr(std::runtime_error("请求失败"))),
              "请求失败");
}

// ---- Every Chinese text in the sources ----

// The string literals of a C++ source with comments skipped; literals separated only by white
// space or comments are joined, as the compiler joins them. `leads`, when given, gets for each
// literal the punctuation character that came before it (0 at the start).
std::vector<std::string> stringLiterals(const std::string& source,
                                        std::vector<char>* leads = nullptr) {
    std::vector<std::string> out;
    if (leads) leads->clear();
    bool joinable = false;  // the last token was a string literal
    char last = 0;          // the last character outside literals, white space and comments
    const auto add = [&](std::string text) {
        if (joinable) {
            out.back() += text;
        } else {
            out.push_back(std::move(text));
            if (leads) leads->push_back(last);
        }
        joinable = true;
    };
    std::size_t i = 0;
    const std::size_t n = source.size();
    while (i < n) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            const std::size_t end = source.find("*/", i + 2);
            if (end == std::string::npos) break;
            i = end + 2;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
            continue;
        }
        if (c == 'R' && i + 1 < n && source[i + 1] == '"') {  // raw string
            const std::size_t open = source.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + source.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = source.find(close, open + 1);
            if (end == std::string::npos) break;
            add(source.substr(open + 1, end - open - 1));
            i = end + close.size();
            continue;
        }
        if (c == '"' || c == '\'') {
            std::string text;
            std::size_t k = i + 1;
            while (k < n && source[k] != c && source[k] != '\n') {
                if (source[k] == '\\' && k + 1 < n) {
                    text += source[k + 1] == 'n' ? '\n' : source[k + 1];
                    k += 2;
                } else {
                    text += source[k++];
                }
            }
            i = k + 1;
            if (c == '\'') {
                joinable = false;
                last = c;
                continue;
            }
            add(std::move(text));
            continue;
        }
        joinable = false;
        last = c;
        ++i;
    }
    return out;
}

TEST(SourceScan, JoinsAdjacentLiteralsAndSkipsComments) {
    const std::string source =
        "// \"注释\"\nauto a = \"甲\" /* \"乙\" */ \"丙\"; char q = '\"'; auto b = \"丁\\\"\";\n"
        "auto r = R\"x(戊\"己)x\"; /* \"庚\" */";
    std::vector<char> leads;
    EXPECT_EQ(stringLiterals(source, &leads), (std::vector<std::string>{"甲丙", "丁\"", "戊\"己"}));
    EXPECT_EQ(leads, (std::vector<char>{'=', '=', '='}));
    EXPECT_EQ(stringLiterals("return {\"已连接\", \"Connected\"};", &leads).size(), 2u);
    EXPECT_EQ(leads, (std::vector<char>{'{', ','}));
}

std::string relativeName(const std::string& file, const std::filesystem::path& root) {
    return std::filesystem::path(file).lexically_relative(root).generic_string();
}

// Every CJK literal in the .cpp and .h files below `folder`.
std::map<std::string, std::string> chineseLiterals(const std::filesystem::path& folder) {
    std::map<std::string, std::string> found;  // text -> first file
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string source{std::istreambuf_iterator<char>(in), {}};
        std::vector<char> leads;
        const std::vector<std::string> texts = stringLiterals(source, &leads);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            // A screen's own pair, {"中文", "English"}, shows its English without the table.
            const bool screenPair = leads[k] == '{' && k + 1 < texts.size() &&
                                    leads[k + 1] == ',' && !texts[k + 1].empty() &&
                                    !hasCjk(texts[k + 1]);
            if (hasCjk(texts[k]) && !screenPair) found.emplace(texts[k], entry.path().string());
        }
    }
    return found;
}

TEST(SourceScan, EveryChineseTextOfTheAppAndTheRelayHasEnglish) {
    const std::filesystem::path root = LUMAVINE_SOURCE_DIR;
    // Literals that are pieces of a text the code builds: the whole text checked in their place.
    const std::map<std::string, std::string> pieces = {
        {"服务返回了无法识别的响应（", "服务返回了无法识别的响应（502）"},
        {"）", "服务返回了无法识别的响应（502）"},
        {"发现 ", "发现 3 条冲突消息，已以验证通过的云端暂存副本为准"},
        {" 条冲突消息，已以验证通过的云端暂存副本为准",
         "发现 3 条冲突消息，已以验证通过的云端暂存副本为准"},
        {" 条消息未通过验证，已隔离；其他消息仍正常同步",
         "2 条消息未通过验证，已隔离；其他消息仍正常同步"},
        {" 条消息未通过验证，已隔离；其他消息仍正常显示",
         "2 条消息未通过验证，已隔离；其他消息仍正常显示"},
        {"请输入完整服务地址，例如 ",
         "请输入完整服务地址，例如 " + std::string(build_settings::exampleServer)},
        {"初始化失败：", "初始化失败：网络或本机存储暂时不可用，请稍后重试"},
        {"已在本机退出，联网后会自动完成退群：", "已在本机退出，联网后会自动完成退群：请求失败"},
    };
    // Names rather than messages: shown as data (member and group names, temporary IDs) or by
    // the emoji picker through its own pairs.
    const std::set<std::string> names = {
        "匿名成员",   "已过期 ID",  "临时·",      "旧ID·",      "邀请的群聊",
        "表情与情感", "人物与手势", "动物与自然", "食物与饮品", "旅行与地点",
        "活动与运动", "物品",       "符号",       "旗帜",
    };
    // Screen texts built from pieces, each language written out beside the other: they never
    // go through the table.
    const std::set<std::string> screenTextFiles = {"src/app/ui/home_logic.cpp",
                                                   "src/app/ui/home_flows.cpp"};
    std::size_t checked = 0;
    for (const char* folder : {"src/app", "src/relay"}) {
        for (const auto& [literal, file] : chineseLiterals(root / folder)) {
            if (names.contains(literal) || screenTextFiles.contains(relativeName(file, root))) {
                continue;
            }
            auto piece = pieces.find(literal);
            const std::string text = piece != pieces.end() ? piece->second : literal;
            const std::string english = translateSystemText(text, true);
            EXPECT_FALSE(hasCjk(english)) << file << ": " << text << " -> " << english;
            ++checked;
        }
    }
    EXPECT_GT(checked, 250U);  // the scan found the sources
}

}  // namespace
}  // namespace lumavine
