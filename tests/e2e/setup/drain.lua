-- A queue drained into a command function by an event-source mapping. The
-- command appends each batch it is given to the file the test names.
local queue = velk.sqs.queue("drain")
local fn = velk.lambda.function_("drainer", {
    executor = {command = {"/bin/sh", "-c", 'cat >> "$OUT_FILE"; echo >> "$OUT_FILE"; echo "{}"'},
                env = {OUT_FILE = velk.vars.out}},
})
local first = velk.lambda.event_source(queue, fn, {report_batch_item_failures = true})
local mapping = velk.lambda.event_source(queue, fn, {batch_size = 5})
assert(first.UUID == mapping.UUID, "a second declaration updates the same mapping")
assert(mapping.BatchSize == 5)
assert(mapping.FunctionResponseTypes == nil or #mapping.FunctionResponseTypes == 0)
