#pragma once
// The status code with its standard reason phrase ("502 Bad Gateway"); the
// bare code for a status without a phrase here.
#include <string>

namespace vantiro::base::http {

std::string status_text(long status);

}  // namespace vantiro::base::http
