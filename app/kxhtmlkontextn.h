// KXHTMLKontextN: the page context as the application object owns and addresses it.
#pragma once

#include <string>

#include "transceiver/kxtransceiverclient.h"

// The server-side state of one HTML application page. The application keeps contexts by Name(),
// owns every context registered with it, hands each request that names a context to its
// DispatchRequest (inherited: a context that leaves the answer's status at 500 has not handled the
// request) and deletes contexts through this virtual destructor.
class KXHTMLKontextN : public KXTransceiverKontext {
public:
  ~KXHTMLKontextN() override = default;

  // The name under which the application registers the context and which its pages send back in
  // their "vorkaid" fields; "" when the context has none.
  virtual std::string Name() = 0;
};
