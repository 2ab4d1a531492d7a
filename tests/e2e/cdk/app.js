// The CDK app behind tests/e2e/cdk/*.template.json: `-c revision=2` gives the update.
const cdk = require('aws-cdk-lib');
const sqs = require('aws-cdk-lib/aws-sqs');
const dynamodb = require('aws-cdk-lib/aws-dynamodb');
const s3 = require('aws-cdk-lib/aws-s3');
const iam = require('aws-cdk-lib/aws-iam');
const lambda = require('aws-cdk-lib/aws-lambda');

const app = new cdk.App();
const revision = Number(app.node.tryGetContext('revision') || 1);
// The legacy synthesizer: no bootstrap stack, no asset bucket.
const stack = new cdk.Stack(app, 'VelkCdk', { synthesizer: new cdk.LegacyStackSynthesizer() });

new sqs.Queue(stack, 'Jobs', { visibilityTimeout: cdk.Duration.seconds(revision === 1 ? 30 : 60) });

const table = new dynamodb.Table(stack, 'Orders', {
  partitionKey: { name: 'pk', type: dynamodb.AttributeType.STRING },
  sortKey: { name: 'sk', type: dynamodb.AttributeType.STRING },
  billingMode: dynamodb.BillingMode.PAY_PER_REQUEST,
  removalPolicy: cdk.RemovalPolicy.DESTROY,
});
table.addGlobalSecondaryIndex({
  indexName: 'byCustomer',
  partitionKey: { name: 'customer', type: dynamodb.AttributeType.STRING },
});
if (revision > 1)
  table.addGlobalSecondaryIndex({
    indexName: 'byStatus',
    partitionKey: { name: 'status', type: dynamodb.AttributeType.STRING },
  });

new s3.Bucket(stack, 'Uploads', { removalPolicy: cdk.RemovalPolicy.DESTROY });

// A role of its own: the managed AWSLambdaBasicExecutionRole does not exist here.
const role = new iam.Role(stack, 'HandlerRole', { assumedBy: new iam.ServicePrincipal('lambda.amazonaws.com') });
const fn = new lambda.Function(stack, 'Handler', {
  runtime: lambda.Runtime.PYTHON_3_12,
  handler: 'index.handler',
  code: lambda.Code.fromInline('def handler(event, context):\n    return {"ok": True}\n'),
  role,
});
cdk.Tags.of(fn).add('team', revision === 1 ? 'orders' : 'billing');
