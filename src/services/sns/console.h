// SNS's console endpoint GET "/velk-api/sns/sms-messages" (declared in its
// row): the messages published to phone numbers, which SNS keeps instead of
// sending, grouped by phone number and narrowed by `account`, `region` and
// `phoneNumber`. Read through the "sns" database's raw connection under the
// database's lock, without a transaction.
#pragma once

#include "core/error.h"
#include "core/request.h"
#include "services/sns/row.h"

namespace velk::core::sqlite {
class Connection;
}

namespace velk::sns::console {

// {"region":..., "sms_messages":{phone:[record,...]}} on a locked connection.
core::Result<std::string> list_sms(core::sqlite::Connection& db, const core::Request& request);

// The answer without records: the number asked for, if any, with [].
std::string empty_sms_listing(const core::Request& request);

core::Response sms_messages(const kit::ConsoleCall& call);

}  // namespace velk::sns::console
