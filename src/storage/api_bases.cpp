/*
 * Keeps one process-wide table of base URLs behind a mutex and hands out copies, so a reader holds
 * a consistent set while another thread replaces the table.
 */
#include "src/storage/api_bases.h"

#include <mutex>

namespace vellora::backend {
namespace {

std::mutex& bases_mutex() {
  static std::mutex m;
  return m;
}
ApiBases& bases_value() {
  static ApiBases b;
  return b;
}

}  // namespace

ApiBases api_bases() {
  std::lock_guard lock(bases_mutex());
  return bases_value();
}

void set_api_bases(const ApiBases& b) {
  std::lock_guard lock(bases_mutex());
  bases_value() = b;
}

ApiBases all_at(const std::string& base) {
  ApiBases b;
  // A base added to ApiBases has to be listed here too, or it would keep its real address in a
  // table meant for one fake.
  for (std::string* s : {&b.google_accounts, &b.google_oauth, &b.dropbox_web, &b.dropbox_api,
                         &b.microsoft_login, &b.box_account, &b.box_api_host, &b.google_apis,
                         &b.dropbox_content, &b.graph, &b.box_upload, &b.pcloud_us,
                         &b.pcloud_eu})
    *s = base;
  return b;
}

}  // namespace vellora::backend
