#!/usr/bin/env python3
"""CloudFormation templates that expand: time and peak memory of each.

For each case a fresh ephemeral server (VELK_CFN_SPEC=offline) takes one
CreateStack (or CreateStack then UpdateStack) through boto3 whose template
stays within AWS's size limits but repeats a 40,000-byte parameter through
Fn::Sub or Fn::Join: a queue's tag, a topic's name, an output, twenty
queues of a nested template read from S3, and stacks near the bound of a
stack's resolved properties. Prints the time the request took, the server's
peak resident memory (VmHWM) and the stacks' statuses, and the load average.

    python3 bench/cloudformation_expansion.py [--server build/src/server/velk-server] [CASE-SUBSTRING...]
"""
import argparse
import json
import os
import tempfile

import boto3
from botocore.config import Config
from local_server import start_logged, status_kib, timed

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SERVER = os.environ.get("VELK_SERVER") or os.path.join(HERE, "..", "build", "src", "server", "velk-server")
P = {"P": {"Type": "String", "Default": "p" * 40000}}


def sub_tag(times):
    return {"Type": "AWS::SQS::Queue", "Properties": {"Tags": [{"Key": "k", "Value": {"Fn::Sub": "${P}" * times}}]}}


def join_topic(times):
    return {"Type": "AWS::SNS::Topic", "Properties": {"TopicName": {"Fn::Join": ["", [{"Ref": "P"}] * times]}}}


def body(resources, **sections):
    return json.dumps({"Parameters": P, "Resources": resources, **sections}, separators=(",", ":"))


def nested(endpoint, client):
    s3 = client("s3")
    s3.create_bucket(Bucket="templates")
    child = json.dumps({"Parameters": P, "Resources": {f"Q{i}": sub_tag(1000) for i in range(20)}})
    s3.put_object(Bucket="templates", Key="child.json", Body=child.encode())
    client("cloudformation").create_stack(StackName="a", TemplateBody=json.dumps({"Resources": {"C": {
        "Type": "AWS::CloudFormation::Stack", "Properties": {"TemplateURL": f"{endpoint}/templates/child.json"}}}}))


def update(endpoint, client):
    cfn = client("cloudformation")
    cfn.create_stack(StackName="a", TemplateBody=body({f"Q{i}": sub_tag(25) for i in range(15)}))
    cfn.update_stack(StackName="a", TemplateBody=body({f"Q{i}": sub_tag(26) for i in range(15)}))


def create(template):
    return lambda endpoint, client: client("cloudformation").create_stack(StackName="a", TemplateBody=template)


CASES = {
    "tag Fn::Sub x2500": create(body({"Q": sub_tag(2500)})),
    "topic name Fn::Join x800": create(body({"T": join_topic(800)})),
    "output Fn::Sub x2500": create(body({"Q": {"Type": "AWS::SQS::Queue"}},
                                        Outputs={"O": {"Value": {"Fn::Sub": "${P}" * 2500}}})),
    "nested 20 queues Fn::Sub x1000": nested,
    "17 queues of 1 MB each (past the stack's bound)": create(body({f"Q{i}": sub_tag(25) for i in range(17)})),
    "15 queues of 1 MB each": create(body({f"Q{i}": sub_tag(25) for i in range(15)})),
    "update of 15 queues of 1 MB each": update,
}


def run_case(server, run):
    with tempfile.TemporaryDirectory(prefix="velk-bench-cfn-") as tmp:
        env = dict(os.environ, VELK_CFN_SPEC="offline")
        proc, port = start_logged(server, tmp, env)
        endpoint = f"http://127.0.0.1:{port}"

        def client(service):
            return boto3.client(service, endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="test",
                                aws_secret_access_key="test",
                                config=Config(retries={"max_attempts": 1}, read_timeout=600))
        try:
            elapsed, _, failed = timed(lambda: run(endpoint, client))
            error = f" ({failed})" if failed else ""
            stacks = [(s["StackName"], s["StackStatus"])
                      for s in client("cloudformation").list_stacks()["StackSummaries"]]
            return elapsed, status_kib(proc.pid, "VmHWM") * 1024, stacks, error
        finally:
            proc.terminate()
            proc.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=DEFAULT_SERVER)
    ap.add_argument("cases", nargs="*", help="run only the cases whose name contains one of these")
    args = ap.parse_args()
    print(f"load average before: {os.getloadavg()}")
    for name, run in CASES.items():
        if args.cases and not any(c in name for c in args.cases):
            continue
        elapsed, peak, stacks, error = run_case(args.server, run)
        print(f"{name}: {elapsed:.2f} s, peak {peak / 2**20:.0f} MiB, {stacks}{error}", flush=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
