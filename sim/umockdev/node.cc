/*
 * Passes the signals of a umockdev handler on to the virtual methods of a node. The first open
 * starts a timer on the worker thread, which drops closed clients and stops once none is left; the
 * next open starts it anew. Subclasses finish requests through answer() and reach pointer
 * arguments through argument().
 */
#include "sim/umockdev/node.h"

#include <cerrno>

namespace velto::sim::umockdev {
namespace {

// How often closed descriptors are looked for.
constexpr guint kClosedLookMs = 5;

}  // namespace

Node::Node(std::string devnode) : devnode_(std::move(devnode)), handler_(umockdev_ioctl_base_new()) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(onRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(onWrite), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(onConnected), this);
}

Node::~Node() {
  for (UMockdevIoctlClient* client : clients_) g_object_unref(client);
  // The signals carry a bare `this`, and the handler may live on through other references, so they
  // are cut first.
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
}

void Node::read(UMockdevIoctlClient* client) { answer(client, -1, EINVAL); }
void Node::write(UMockdevIoctlClient* client) { answer(client, -1, EINVAL); }

gboolean Node::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<Node*>(self)->ioctl(client);
  // TRUE claims the request for this node, which then owes it an answer.
  return TRUE;
}

gboolean Node::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<Node*>(self)->read(client);
  return TRUE;
}

gboolean Node::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  static_cast<Node*>(self)->write(client);
  return TRUE;
}

void Node::onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* node = static_cast<Node*>(self);
  ++node->opens_;
  ++node->openNow_;
  // This reference keeps the pointer valid until pruneClosed() has seen the disconnect.
  g_object_ref(client);
  node->clients_.push_back(client);
  node->opened(client);
  // With another client still listed, the earlier timer is running.
  if (node->clients_.size() > 1) return;
  GSource* watch = g_timeout_source_new(kClosedLookMs);
  g_source_set_callback(
      watch,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::shared_ptr<Node>*>(data))->pruneClosed() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Node>(node->shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<Node>*>(data); });
  // The thread's own context keeps the timer on the thread that uses clients_.
  g_source_attach(watch, g_main_context_get_thread_default());
  g_source_unref(watch);
}

bool Node::pruneClosed() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (umockdev_ioctl_client_get_connected(*it)) {
      ++it;
      continue;
    }
    // The client is still referenced here, so a subclass can use it as a key to drop its state.
    closed(*it);
    g_object_unref(*it);
    --openNow_;
    it = clients_.erase(it);
  }
  return !clients_.empty();
}

void answer(UMockdevIoctlClient* client, long result, int error) {
  // The errno counts only for a negative result; otherwise 0 is passed.
  umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
}

UMockdevIoctlData* argument(UMockdevIoctlClient* client, std::size_t size) {
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
  if (error) g_error_free(error);
  return data;
}

}  // namespace velto::sim::umockdev
