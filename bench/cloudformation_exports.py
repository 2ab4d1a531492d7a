#!/usr/bin/env python3
"""CloudFormation's account-wide reads and a stack tag past AWS's bound:
time and memory of each call, this build beside a baseline build run at the
same moment.

Cases, each on a fresh ephemeral server (VELK_CFN_SPEC=offline):
  list-exports  40 stacks, each with 10 outputs of about 1 MiB and one small
                export; then ListExports (a 7 KB answer).
  held-update   a stack exporting 15 values of about 1 MiB, imported by 30
                stacks (each an output per value); then UpdateStack of the
                exporter changing every value, which the imports refuse
                (the stack rolls back).
  import        the same exporter and importers; then CreateStack of one
                more importer (its 15 Fn::ImportValue read 15 MiB).
  tag-15mb      CreateStack of a 50-queue stack with one stack tag value of
                15 MB.
The 1 MiB values are a 40,000-byte parameter default repeated by Fn::Sub.
For each: the call's time (what it answers is read after), the server's resident memory when idle before it
(VmRSS), the peak during the call alone (VmHWM, reset through
/proc/PID/clear_refs just before), the peak of the whole run, the answer,
and the load average.

    python3 bench/cloudformation_exports.py [--server PATH] [--baseline PATH] [CASE...]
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
MIB_VALUE = {"Fn::Sub": "${P}" * 26}  # 1,040,000 bytes


def template(resources, outputs):
    return json.dumps({"Parameters": P, "Resources": resources, "Outputs": outputs}, separators=(",", ":"))


def queue():
    return {"Q": {"Type": "AWS::SQS::Queue"}}


def setup_list_exports(cfn):
    for s in range(40):
        outputs = {f"Big{i}": {"Value": MIB_VALUE} for i in range(10)}
        outputs["Small"] = {"Value": f"value-{s}", "Export": {"Name": f"export-{s}"}}
        cfn.create_stack(StackName=f"s{s}", TemplateBody=template(queue(), outputs))


def call_list_exports(cfn):
    return f"{len(cfn.list_exports()['Exports'])} exports"


def exporter(suffix):
    return template(queue(), {f"V{i}": {"Value": {"Fn::Sub": "${P}" * 26 + suffix}, "Export": {"Name": f"v{i}"}}
                              for i in range(15)})


IMPORTER = json.dumps({"Resources": queue(), "Outputs": {f"I{i}": {"Value": {"Fn::ImportValue": f"v{i}"}}
                                                         for i in range(15)}})


def setup_held_update(cfn):
    cfn.create_stack(StackName="exporter", TemplateBody=exporter(""))
    for s in range(30):
        cfn.create_stack(StackName=f"importer{s}", TemplateBody=IMPORTER)


def call_one_more_importer(cfn):
    cfn.create_stack(StackName="importer30", TemplateBody=IMPORTER)
    return lambda: cfn.list_stacks()["StackSummaries"][0]["StackStatus"]


def call_held_update(cfn):
    cfn.update_stack(StackName="exporter", TemplateBody=exporter("x"))
    # Read after the call's figures: the description holds 15 MiB of outputs.
    return lambda: cfn.list_stacks(StackStatusFilter=["UPDATE_ROLLBACK_COMPLETE"])["StackSummaries"][0]["StackStatus"]


def call_tag_15mb(cfn):
    body = json.dumps({"Resources": {f"Q{i}": {"Type": "AWS::SQS::Queue"} for i in range(50)}})
    try:
        cfn.create_stack(StackName="tagged", TemplateBody=body, Tags=[{"Key": "k", "Value": "v" * 15_000_000}])
    except cfn.exceptions.ClientError as e:
        return f"{e.response['ResponseMetadata']['HTTPStatusCode']} {e.response['Error']['Code']}"
    return lambda: cfn.list_stacks()["StackSummaries"][0]["StackStatus"]


CASES = {
    "list-exports": (setup_list_exports, call_list_exports),
    "held-update": (setup_held_update, call_held_update),
    "import": (setup_held_update, call_one_more_importer),
    "tag-15mb": (None, call_tag_15mb),
}


def run_case(server, setup, call):
    with tempfile.TemporaryDirectory(prefix="velk-bench-exports-") as tmp:
        env = dict(os.environ, VELK_CFN_SPEC="offline")
        proc, port = start_logged(server, tmp, env)
        cfn = boto3.client("cloudformation", endpoint_url=f"http://127.0.0.1:{port}", region_name="us-east-1",
                           aws_access_key_id="test", aws_secret_access_key="test",
                           config=Config(retries={"max_attempts": 1}, read_timeout=900,
                                         parameter_validation=False))
        try:
            if setup:
                setup(cfn)
            idle = status_kib(proc.pid, "VmRSS") * 1024
            with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                f.write("5")  # VmHWM back to the current resident size
            elapsed, answer, error = timed(lambda: call(cfn))
            answer = error or answer
            peak = status_kib(proc.pid, "VmHWM") * 1024
            if callable(answer):
                answer = answer()
            return elapsed, idle, peak, answer
        finally:
            proc.terminate()
            proc.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=DEFAULT_SERVER)
    ap.add_argument("--baseline", help="a second server binary, run case by case beside the first")
    ap.add_argument("cases", nargs="*", help="run only these cases")
    args = ap.parse_args()
    servers = [("build", args.server)] + ([("baseline", args.baseline)] if args.baseline else [])
    print(f"load average before: {os.getloadavg()}")
    for name, (setup, call) in CASES.items():
        if args.cases and name not in args.cases:
            continue
        for label, server in servers:
            elapsed, idle, peak, answer = run_case(server, setup, call)
            print(f"{name} [{label}]: {elapsed:.3f} s, idle {idle / 2**20:.0f} MiB, peak during the call "
                  f"{peak / 2**20:.0f} MiB (+{(peak - idle) / 2**20:.0f} MiB), {answer}", flush=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
