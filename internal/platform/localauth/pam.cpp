/*
 * Checks a password through one PAM transaction. CheckPassword settles the account name, starts
 * the transaction with Converse as its callback, and PAM calls back during authentication to
 * collect the password. Success needs both authentication and the account check to pass.
 */
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/platform/localauth/localauth.h"

namespace quarrix::platform::localauth {
namespace {

// Borrows the caller's password, which must stay alive until pam_end.
struct Conversation {
  const base::SecretBytes* password;
};

// Answers every hidden-input question with the password; messages are shown
// to nobody, and any other kind of question fails the conversation.
int Converse(int n, const struct pam_message** msgs, struct pam_response** out, void* data) {
  auto* conv = static_cast<Conversation*>(data);
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // Zeroed, so unanswered slots have a null resp and the cleanup can tell which to free. PAM
  // releases the replies with free, hence calloc and not new.
  auto* replies = static_cast<pam_response*>(std::calloc(size_t(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; i++) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        const base::SecretBytes& pw = *conv->password;
        // The extra zero byte terminates the string.
        char* text = static_cast<char*>(std::calloc(pw.size() + 1, 1));
        if (text == nullptr) goto fail;
        if (!pw.empty()) std::memcpy(text, pw.data(), pw.size());
        replies[i].resp = text;
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        goto fail;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
fail:
  for (int i = 0; i < n; i++) {
    if (replies[i].resp != nullptr) {
      // Wipes the copy before freeing it; strlen spans the whole password because CheckPassword
      // refuses embedded NULs.
      explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
  return PAM_CONV_ERR;
}

std::string CurrentUser() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit.
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A missing entry is not an error code: the call returns 0 and leaves found null.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  // pw_name points into buf, so it is copied into the returned string before buf goes.
  return found->pw_name;
}

}  // namespace

bool CheckPassword(const PamOptions& options, const base::SecretBytes& password) {
  // A NUL inside would silently cut the password short.
  if (std::memchr(password.data(), 0, password.size()) != nullptr) return false;
  std::string user = options.user.empty() ? CurrentUser() : options.user;
  if (user.empty()) return false;
  Conversation conv{&password};
  pam_conv pc{Converse, &conv};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start_confdir(options.service.c_str(), user.c_str(), &pc,
                             options.confdir.empty() ? nullptr : options.confdir.c_str(), &pamh);
  if (rc != PAM_SUCCESS) {
    if (pamh != nullptr) pam_end(pamh, rc);
    return false;
  }
  rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A correct password is not enough: an expired account, for instance, is refused here.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace quarrix::platform::localauth
