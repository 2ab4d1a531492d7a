// The SQS operation table. Rows are matched by operation name; those velk
// does not implement read their input (so malformed input gets its 400
// first) and answer 501. Deletes, purges and what leads to them (receives,
// visibility changes, attribute reads, which delete expired messages) free
// space, so they keep working on a full disk.
#include "services/sqs/operations.h"

#include "kit/runner.h"
#include "services/sqs/generated_operations.h"
#include "services/sqs/generated_tables.h"
#include "services/sqs/row.h"

namespace velk::sqs::service {

namespace {

namespace kit = velk::kit;

constexpr kit::Operation<ServiceState> kRows[] = {
    kit::op<tag_queue>("TagQueue"),
    kit::op<list_queues>("ListQueues"),
    kit::op<purge_queue>("PurgeQueue", kit::frees),
    kit::op<untag_queue>("UntagQueue"),
    kit::op<create_queue>("CreateQueue"),
    kit::op<delete_queue>("DeleteQueue", kit::frees),
    kit::op<get_queue_url>("GetQueueUrl"),
    kit::op<send_message>("SendMessage", kit::quick),
    kit::op<add_permission>("AddPermission"),
    kit::op<delete_message>("DeleteMessage", kit::frees),
    kit::op<list_queue_tags>("ListQueueTags"),
    kit::op<receive_message>("ReceiveMessage", kit::frees),
    kit::op<remove_permission>("RemovePermission"),
    kit::op<send_message_batch>("SendMessageBatch"),
    kit::op<delete_message_batch>("DeleteMessageBatch", kit::frees),
    kit::op<get_queue_attributes>("GetQueueAttributes", kit::frees),
    kit::op<set_queue_attributes>("SetQueueAttributes"),
    kit::op<change_message_visibility>("ChangeMessageVisibility", kit::frees),
    kit::op<change_message_visibility_batch>("ChangeMessageVisibilityBatch", kit::frees),
};
constexpr auto kOperations = kit::with_rows(sqs::model::model_operations<ServiceState>, kRows);

}  // namespace

const kit::Table<ServiceState> kTable{kRow.name, kOperations, kRow.storage_error_code};

}  // namespace velk::sqs::service
