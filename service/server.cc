#include "service/server.h"

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "service/static_files.h"

namespace velto::service {
namespace {

std::vector<std::string> headerValues(const httplib::Request& request, const char* name) {
  std::vector<std::string> values;
  auto count = request.get_header_value_count(name);
  for (std::size_t i = 0; i < count; ++i) values.push_back(request.get_header_value(name, i));
  return values;
}

void sendJson(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(body.dump(), "application/json");
}

}  // namespace

PageServer::PageServer(std::filesystem::path pageRoot, std::string token, Api& api)
    : pageRoot_(std::move(pageRoot)), token_(std::move(token)), api_(api), http_(std::make_unique<httplib::Server>()) {
  http_->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
  // Settings and imported programs are small; refuse anything larger early.
  http_->set_payload_max_length(1024 * 1024);

  // The guard runs before routing, so a refused request reaches no handler.
  http_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (!request.path.starts_with("/api/")) return httplib::Server::HandlerResponse::Unhandled;
    if (!allowApiRequest(headerValues(request, "Host"), headerValues(request, "Authorization"), port_, token_)) {
      sendJson(response, 403, {{"error", "forbidden"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http_->Post(R"(/api/([a-z-]{1,40}))", [this](const httplib::Request& request, httplib::Response& response) {
    auto reply = api_.call(request.matches[1].str(), request.body);
    sendJson(response, reply.status, reply.body);
  });

  http_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    auto file = request.path.starts_with("/api/") ? std::nullopt : resolveResource(pageRoot_, request.path);
    std::ifstream in;
    if (file) in.open(*file, std::ios::binary);
    if (!file || !in.is_open()) {
      response.status = 404;
      response.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    std::stringstream data;
    data << in.rdbuf();
    response.set_header("Cache-Control", "no-cache");
    response.set_content(data.str(), contentTypeFor(*file));
  });
}

PageServer::~PageServer() = default;

bool PageServer::bind() {
  port_ = http_->bind_to_any_port("127.0.0.1");
  return port_ > 0;
}

std::string PageServer::entryUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

bool PageServer::serve() {
  bool clean = http_->listen_after_bind();
  ended_ = true;
  return clean;
}

void PageServer::stop() {
  // The server ignores stop() until its loop has begun; wait for that so a
  // SIGTERM right after start-up is not lost.
  while (!http_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  http_->stop();
}

}  // namespace velto::service
