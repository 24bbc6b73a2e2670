#pragma once

#include "core/platform.h"

// The desktop's default handler for an address (browser, mail, phone), by the
// person's MIME associations.
class DesktopUrlOpener final : public UrlOpener {
 public:
  Status open(const std::string& url) override;
};
