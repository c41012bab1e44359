// The service account steps with what they reach outside the wizard made
// replaceable: the HTTP client, the clock the model list client waits on,
// and the browser opener. The product forms in main_steps.h use the shared
// client, the system clock and openBrowser.
#pragma once

#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/dialog.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tarnwick {

struct AccountServices {
  HttpClient& http;
  Clock& clock;
  std::function<Error(const std::string& url)> openBrowser;
};

AccountServices productAccountServices();

Result<std::string> apiKeyStep(Dialogs& dialogs, const std::string& baseURL,
                               const AccountServices& services);
Result<std::string> modelPickStep(Dialogs& dialogs, const std::string& baseURL,
                                  const std::string& apiKey, const AccountServices& services);

// Leading and trailing white space removed: ASCII white space and the
// other Unicode White_Space characters (an ideographic space typed with a
// Chinese input method is white space too).
std::string trimSpace(const std::string& text);

}  // namespace tarnwick
