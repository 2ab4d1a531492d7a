// The SQS operation table. Rows are matched by operation name; those velk
// does not implement read their input (so malformed input gets its 400
// first) and answer 501.
#include "services/sqs/operations.h"

#include "protocol/kit.h"
#include "services/sqs/generated_tables.h"
#include "services/sqs/row.h"

namespace velk::sqs::service {

namespace {

namespace kit = protocol::kit;

constexpr kit::Operation<ServiceState> kOperations[] = {
    kit::op<tag_queue>("TagQueue"),
    kit::op<list_queues>("ListQueues"),
    kit::op<purge_queue>("PurgeQueue"),
    kit::op<untag_queue>("UntagQueue"),
    kit::op<create_queue>("CreateQueue"),
    kit::op<delete_queue>("DeleteQueue"),
    kit::op<get_queue_url>("GetQueueUrl"),
    kit::op<send_message>("SendMessage"),
    kit::op<add_permission>("AddPermission"),
    kit::op<delete_message>("DeleteMessage"),
    kit::op<list_queue_tags>("ListQueueTags"),
    kit::op<receive_message>("ReceiveMessage"),
    kit::op<remove_permission>("RemovePermission"),
    kit::op<send_message_batch>("SendMessageBatch"),
    kit::op<delete_message_batch>("DeleteMessageBatch"),
    kit::op<get_queue_attributes>("GetQueueAttributes"),
    kit::op<set_queue_attributes>("SetQueueAttributes"),
    kit::not_implemented<ServiceState, model::ListMessageMoveTasksRequest>("ListMessageMoveTasks"),
    kit::not_implemented<ServiceState, model::StartMessageMoveTaskRequest>("StartMessageMoveTask"),
    kit::not_implemented<ServiceState, model::CancelMessageMoveTaskRequest>("CancelMessageMoveTask"),
    kit::op<change_message_visibility>("ChangeMessageVisibility"),
    kit::not_implemented<ServiceState, model::ListDeadLetterSourceQueuesRequest>("ListDeadLetterSourceQueues"),
    kit::op<change_message_visibility_batch>("ChangeMessageVisibilityBatch"),
};

}  // namespace

const kit::Table<ServiceState> kTable{kRow.name, kOperations};

}  // namespace velk::sqs::service
