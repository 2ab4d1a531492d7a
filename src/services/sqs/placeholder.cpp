// The SQS service; filled in as the service lands.
