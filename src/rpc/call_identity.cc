/*
 * Reads the client certificate's subject and PEM text from gRPC's authentication context of a
 * call. The constructor takes a reference on that context and keeps views into its memory; the
 * destructor releases it, so the views must not be used after the object is gone.
 */
#include "rpc/call_identity.h"

#include "grpc/grpc_security.h"

namespace monitor::rpc {

CallIdentity::CallIdentity(grpc::ServerContextBase* context) : context_(context) {
  // Returning here leaves auth_ null and both views empty, so the destructor has nothing to
  // release.
  if (context == nullptr || context->c_call() == nullptr) return;
  auth_ = grpc_call_auth_context(context->c_call());
  if (auth_ == nullptr) return;
  grpc_auth_property_iterator it =
      grpc_auth_context_find_properties_by_name(auth_, GRPC_X509_SUBJECT_PROPERTY_NAME);
  if (const grpc_auth_property* property = grpc_auth_property_iterator_next(&it)) {
    subject_ = absl::string_view(property->value, property->value_length);
  }
  it = grpc_auth_context_find_properties_by_name(auth_, GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (const grpc_auth_property* property = grpc_auth_property_iterator_next(&it)) {
    certificate_ = absl::string_view(property->value, property->value_length);
  }
}

CallIdentity::~CallIdentity() {
  if (auth_ != nullptr) grpc_auth_context_release(auth_);
}

std::string CallIdentity::peer() const {
  if (context_ == nullptr || context_->c_call() == nullptr) return std::string();
  return context_->peer();
}

}  // namespace monitor::rpc
