// The region of a node name. The table's order is part of the rules: the first matching row
// wins, all name keywords before any word keyword.
#include <array>

#include "base/ascii.hpp"
#include "client/nodes.hpp"

namespace vorla::nodes {
namespace {

// One region. The trailing places of both arrays may stay empty views, so every loop over them has
// to skip empty entries. The code field is both the result of region_of and the source of the
// flag, and flag_of relies on it being lower-case ASCII letters.
struct RegionRow {
  std::string_view code;
  std::array<std::string_view, 8> names;  // after the flag; unused places are empty
  std::array<std::string_view, 4> words;
};

// clang-format off
constexpr RegionRow kRegions[] = {
    {"hk", {"香港"}, {"hk", "hkg"}},
    {"mo", {"澳门", "澳門"}, {"mo", "macau", "macao"}},
    {"tw", {"台湾", "台灣", "台北"}, {"tw"}},
    {"sg", {"新加坡"}, {"sg", "singapore"}},
    {"kr", {"韩国", "韓國", "首尔", "首爾"}, {"kr", "korea"}},
    {"jp", {"日本", "东京", "東京", "大阪"}, {"jp", "japan"}},
    {"us", {"美国", "美國", "洛杉矶", "洛杉磯", "圣何塞", "聖何塞", "西雅图", "西雅圖"}, {"usa", "us", "lax", "la"}},
    {"my", {"马来西亚", "馬來西亞", "马来", "馬來", "吉隆坡"}, {"my", "malaysia"}},
    {"th", {"泰国", "泰國", "曼谷"}, {"th", "thailand"}},
    {"id", {"印度尼西亚", "印度尼西亞", "印尼", "雅加达", "雅加達"}, {"id", "indonesia"}},
    {"vn", {"越南", "胡志明", "河内", "河內"}, {"vn", "vietnam"}},
    {"ph", {"菲律宾", "菲律賓", "马尼拉", "馬尼拉"}, {"ph", "philippines"}},
    {"kh", {"柬埔寨", "金边", "金邊"}, {"kh", "cambodia"}},
    {"mm", {"缅甸", "緬甸"}, {"mm", "myanmar"}},
    {"la", {"老挝", "老撾"}, {"laos"}},
    {"bn", {"文莱", "文萊", "汶莱", "汶萊"}, {"bn", "brunei"}},
    {"in", {"印度", "孟买", "孟買"}, {"in", "india"}},
    {"au", {"澳大利亚", "澳洲", "澳大利亞", "悉尼", "墨尔本", "墨爾本"}, {"au", "australia"}},
    {"nz", {"新西兰", "新西蘭", "奥克兰", "奧克蘭"}, {"nz", "zealand"}},
    {"gb", {"英国", "英國", "伦敦", "倫敦"}, {"uk", "gb", "britain"}},
    {"de", {"德国", "德國", "法兰克福", "法蘭克福"}, {"de", "germany"}},
    {"fr", {"法国", "法國", "巴黎"}, {"fr", "france"}},
    {"nl", {"荷兰", "荷蘭", "阿姆斯特丹"}, {"nl", "netherlands", "holland"}},
    {"ca", {"加拿大", "多伦多", "多倫多", "温哥华", "溫哥華"}, {"ca", "canada"}},
    {"ru", {"俄罗斯", "俄羅斯", "莫斯科"}, {"ru", "russia"}},
    {"tr", {"土耳其", "伊斯坦布尔", "伊斯坦布爾"}, {"tr", "turkey"}},
    {"ae", {"阿联酋", "阿聯酋", "迪拜"}, {"ae", "uae", "dubai"}},
    {"br", {"巴西"}, {"br", "brazil"}},
    {"ar", {"阿根廷"}, {"ar", "argentina"}},
    {"mx", {"墨西哥"}, {"mx", "mexico"}},
    {"za", {"南非"}, {"za"}},
    {"ie", {"爱尔兰", "愛爾蘭"}, {"ie", "ireland"}},
    {"it", {"意大利", "米兰", "米蘭"}, {"it", "italy"}},
    {"es", {"西班牙", "马德里", "馬德里"}, {"es", "spain"}},
    {"se", {"瑞典"}, {"se", "sweden"}},
    {"no", {"挪威"}, {"no", "norway"}},
    {"fi", {"芬兰", "芬蘭"}, {"fi", "finland"}},
    {"ch", {"瑞士", "苏黎世", "蘇黎世"}, {"ch", "switzerland"}},
    {"at", {"奥地利", "奧地利"}, {"at", "austria"}},
    {"pl", {"波兰", "波蘭"}, {"pl", "poland"}},
    {"ua", {"乌克兰", "烏克蘭"}, {"ua", "ukraine"}},
    {"il", {"以色列"}, {"il", "israel"}},
    {"sa", {"沙特"}, {"sa"}},
    {"pt", {"葡萄牙"}, {"pt", "portugal"}},
    {"gr", {"希腊", "希臘"}, {"gr", "greece"}},
    {"dk", {"丹麦", "丹麥"}, {"dk", "denmark"}},
    {"cz", {"捷克"}, {"cz", "czech"}},
    {"hu", {"匈牙利"}, {"hu", "hungary"}},
    {"ro", {"罗马尼亚", "羅馬尼亞"}, {"ro", "romania"}},
    {"pk", {"巴基斯坦"}, {"pk", "pakistan"}},
    {"bd", {"孟加拉"}, {"bd", "bangladesh"}},
    {"lk", {"斯里兰卡"}, {"lk"}},
    {"np", {"尼泊尔", "尼泊爾"}, {"np", "nepal"}},
    {"kz", {"哈萨克", "哈薩克"}, {"kz"}},
    {"mn", {"蒙古"}, {"mn", "mongolia"}},
    {"eg", {"埃及"}, {"eg", "egypt"}},
    {"ng", {"尼日利亚", "尼日利亞"}, {"ng", "nigeria"}},
    {"cl", {"智利"}, {"cl", "chile"}},
    {"co", {"哥伦比亚", "哥倫比亞"}, {"co", "colombia"}},
    {"pe", {"秘鲁", "秘魯"}, {"pe", "peru"}},
    {"pa", {"巴拿马", "巴拿馬"}, {"pa", "panama"}},
    {"qa", {"卡塔尔", "卡塔爾"}, {"qa", "qatar"}},
    {"kw", {"科威特"}, {"kw", "kuwait"}},
    {"bh", {"巴林"}, {"bh", "bahrain"}},
    {"om", {"阿曼"}, {"om", "oman"}},
    {"cn", {"中国", "中國"}, {"cn", "china"}},
};
// clang-format on
static_assert(std::size(kRegions) == 66);

// The flag emoji of a two-letter code: the regional indicator symbols of its letters.
std::string flag_of(std::string_view code) {
  std::string out;
  for (char c : code) {
    // The 26 regional indicators share these three UTF-8 bytes and differ only in the fourth.
    out += "\xF0\x9F\x87";
    // Runs from 0xA6 for 'a' to 0xBF for 'z'. For "hk" the fourth bytes are 0xAD (0xA6 + 7) and
    // 0xB0 (0xA6 + 10), eight bytes in all.
    out += static_cast<char>(0xA6 + (c - 'a'));
  }
  return out;
}

// The flag at index i belongs to kRegions[i]; region_of depends on this pairing. The table is
// built once, on the first call, and then shared by reference.
const std::array<std::string, std::size(kRegions)>& flags() {
  static const auto table = [] {
    std::array<std::string, std::size(kRegions)> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = flag_of(kRegions[i].code);
    return out;
  }();
  return table;
}

// Upper case is not accepted, so the text must be lowered first. Bytes of non-ASCII characters are
// not word bytes either and therefore separate words.
bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The keyword itself, or the keyword followed only by ASCII digits.
bool word_matches(std::string_view word, std::string_view keyword) {
  // With the keyword "us", the words "us" and "us01" match, while "plus" fails here and "us2b"
  // fails in the loop at the 'b'.
  if (!word.starts_with(keyword)) return false;
  for (char c : word.substr(keyword.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string region_of(std::string_view name) {
  // The row decides, not the position in the name: one that contains 日本 before 香港 still gives
  // "hk". Rows whose names contain another row's name must come first, as 印度尼西亚 in "id" does
  // before 印度 in "in".
  for (std::size_t i = 0; i < std::size(kRegions); ++i) {
    if (name.find(flags()[i]) != std::string_view::npos) return std::string(kRegions[i].code);
    for (std::string_view k : kRegions[i].names) {
      // An empty view is found in any text, so without the test the unused places of the first row
      // would claim every name.
      if (!k.empty() && name.find(k) != std::string_view::npos)
        return std::string(kRegions[i].code);
    }
  }
  const std::string lower = to_ascii_lower(name);
  // These views point into lower, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < lower.size();) {
    if (!is_word_byte(lower[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lower.size() && is_word_byte(lower[j])) ++j;
    words.push_back(std::string_view(lower).substr(i, j - i));
    i = j;
  }
  // Rows are the outer loop here too, so "US-JP 01" gives "jp", whose row stands above "us".
  for (const RegionRow& row : kRegions) {
    for (std::string_view k : row.words) {
      // Every word starts with an empty keyword, so a plain number such as "01" would otherwise
      // match an unused place.
      if (k.empty()) continue;
      for (std::string_view w : words) {
        if (word_matches(w, k)) return std::string(row.code);
      }
    }
  }
  return "other";
}

}  // namespace vorla::nodes
