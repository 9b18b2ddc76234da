// The notice board of the dev service: GET "/user/notice/fetch" with the page in "current" (plain
// query or the encrypted "q" payload), answered as {"data": [..], "total": N} or, in the paged
// shape, {"data": {"data": [..], "total": N, "current_page": P}}. The notices are the service's
// own (the same for every account) and come in the shapes services send: HTML bodies with
// entities, style blocks and line tags, tags as a list or as one comma-separated text, the popup
// tag "弹窗" (also inside a longer tag), ids as texts, times in milliseconds, hidden notices.
// Test controls:
//   GET  /__dev/notices   {"notices": [..], "page_size", "with_total", "paged_shape", "fail_page"}
//   POST /__dev/notices   replaces any of those (missing keys stay); "fail_page" N makes page N
//                         answer HTTP 500 (0: none)
#include <httplib.h>

#include "area_auth.hpp"
#include "routes.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Newest first, as the service lists them: thirteen notices over three pages of five, the last
// short; two popups (110 newest, 105 older) and a hidden one (104, on the last page, so that it
// does not end the paging early: a page keeping fewer than five notices is the last).
std::vector<ordered_json> seeded_notices() {
  const char* seeds[] = {
      R"({"id": 112, "title": "  十二月维护通知  ", "show": true, "created_at": 1766210000,
          "content": "<p>本周六&nbsp;<b>02:00</b> 维护。</p><p></p><br/><div>影响：&lt;全部节点&gt; &amp;amp; 面板</div>",
          "tags": ["维护"]})",
      R"({"id": 111, "title": "新节点上线", "show": 1, "created_at": 1766200000000,
          "content": "<style>p{color:red}</style><ul><li>东京 03</li><li>新加坡 02</li></ul>",
          "tags": "节点, 上新，"})",
      R"({"id": 110, "title": "重要：客户端升级", "show": true, "created_at": 1766190000,
          "content": "<h2>请升级到 0.2.1</h2><p>旧版本将于月底停止服务&#x3002;详情见&#35;公告&#35;</p>",
          "tags": ["弹窗", "升级"]})",
      R"({"id": "109", "title": "节日优惠", "created_at": "1766180000",
          "content": "<div>年付套餐 8 折，优惠码 <code>SAVE15</code></div><script>track()</script>",
          "tags": "活动"})",
      R"({"id": 108, "title": "流量重置说明", "show": true, "created_at": 1766170000,
          "content": "<p>每月重置日按购买日计算。</p>", "tags": []})",
      R"({"id": 107, "title": "工单回复时间", "created_at": 1766160000,
          "content": "<p>工作日 9:00–21:00 两小时内回复；周末顺延。这是一条很长的说明文字，用来看摘要在四十八个字符处截断的样子。</p>"})",
      R"({"id": 106, "title": "备用域名", "created_at": 1766150000,
          "content": "<p>备用地址：<a href=\"https://example.invalid\">example.invalid</a></p>",
          "tags": ["域名"]})",
      R"({"id": 105, "title": "账户安全提醒", "created_at": 1766140000,
          "content": "<p>请勿向他人透露订阅链接。</p>", "tags": ["重要弹窗提醒"]})",
      R"({"id": 103, "title": "邀请返利", "created_at": 1766120000,
          "content": "<p>邀请好友注册并付费，返利 10%。</p>", "tags": "邀请，返利"})",
      R"({"id": 102, "title": "客户端下载", "created_at": 1766110000,
          "content": "<p>macOS 版已发布。</p>", "tags": ["下载"]})",
      R"({"id": 101, "title": "欢迎使用", "created_at": 1766100000,
          "content": "<p>欢迎！</p>"})",
      R"({"id": 104, "title": "已撤回的公告", "show": false, "created_at": 1766095000,
          "content": "<p>不应出现</p>", "tags": ["弹窗"]})",
      R"({"id": 100, "title": "服务条款更新", "created_at": 1766090000,
          "content": "<p>条款第 3 条更新。</p>"})",
  };
  std::vector<ordered_json> out;
  for (const char* s : seeds) out.push_back(ordered_json::parse(s));
  return out;
}

DevReply notice_page(const NoticeArea& area, std::int64_t current) {
  if (area.fail_page != 0 && current == area.fail_page) return fail_reply(500, "服务器内部错误");
  const auto size = static_cast<std::int64_t>(area.notices.size());
  ordered_json list = area_page(area.notices, current, area.page_size > 0 ? area.page_size : 5);
  ordered_json body = {{"status", "success"}, {"message", "操作成功"}};
  if (area.paged_shape) {
    ordered_json data = {{"data", std::move(list)}, {"current_page", current}};
    if (area.with_total) data["total"] = size;
    body["data"] = std::move(data);
  } else {
    body["data"] = std::move(list);
    if (area.with_total) body["total"] = size;
  }
  DevReply reply;
  reply.body = body.dump();
  return reply;
}

ordered_json area_json(const NoticeArea& area) {
  ordered_json notices = ordered_json::array();
  for (const auto& n : area.notices) notices.push_back(n);
  return {{"notices", std::move(notices)},
          {"page_size", area.page_size},
          {"with_total", area.with_total},
          {"paged_shape", area.paged_shape},
          {"fail_page", area.fail_page}};
}

}  // namespace

void register_notice_routes(httplib::Server& server, DevState& state) {
  {
    std::scoped_lock lock(state.mu);
    state.areas.notice.notices = seeded_notices();
  }
  api_route(server, state, "GET", "/user/notice/fetch", [](DevState& s, const DevRequest& req) {
    if (area_account(s, req) == nullptr) return fail_reply(401, "未登录或登陆已过期");
    return notice_page(s.areas.notice, area_int_param(req, "current", 1));
  });
  server.Get("/__dev/notices", [&state](const httplib::Request&, httplib::Response& res) {
    ordered_json out;
    {
      std::scoped_lock lock(state.mu);
      out = area_json(state.areas.notice);
    }
    res.set_content(out.dump(), "application/json");
  });
  server.Post("/__dev/notices", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto control = area_control_request(req, res);
    if (!control) return;
    const json& fields = control->fields;
    std::scoped_lock lock(state.mu);
    NoticeArea& area = state.areas.notice;
    if (fields.contains("notices") && fields["notices"].is_array()) {
      area.notices.clear();
      for (const auto& n : fields["notices"]) area.notices.push_back(n);
    }
    if (fields.contains("page_size") && fields["page_size"].is_number_integer()) {
      area.page_size = fields["page_size"].get<int>();
    }
    if (fields.contains("with_total") && fields["with_total"].is_boolean()) {
      area.with_total = fields["with_total"].get<bool>();
    }
    if (fields.contains("paged_shape") && fields["paged_shape"].is_boolean()) {
      area.paged_shape = fields["paged_shape"].get<bool>();
    }
    if (fields.contains("fail_page") && fields["fail_page"].is_number_integer()) {
      area.fail_page = fields["fail_page"].get<std::int64_t>();
    }
    res.status = 204;
  });
}

}  // namespace vorla::dev
