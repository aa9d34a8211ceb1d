/*
 * Builds the handler set from its shared subsystems and creates the mutex its handlers lock.
 */
#include "quorvel/rest/api.h"

namespace quorvel::rest {

// Inside the parentheses, `sdb` and `qrgen` name the parameters, not the members.
Api::Api(std::shared_ptr<db::DB> sdb, std::shared_ptr<sender::Sender> file_sender,
         std::shared_ptr<valid::RefundInfoValidator> refund_info_validator, std::shared_ptr<qrcode::Generator> qrgen)
    : lock(std::make_shared<std::mutex>()),
      sdb(std::move(sdb)),
      fileSender(std::move(file_sender)),
      refundInfoValidator(std::move(refund_info_validator)),
      qrgen(std::move(qrgen)) {}

}  // namespace quorvel::rest
