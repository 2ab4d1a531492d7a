"""Secrets Manager ListSecrets pages without filters, read in their order
from their position, answer what the whole list sorted and cut answers: the
same secrets, order and NextToken, for every sort key and direction, with
and without the secrets planned for deletion. A filter that every secret
passes reads the whole list, so each page is checked against it.
"""
import unittest

from harness import Server


def all_pages(sm, **kw):
    out, tokens = [], []
    while True:
        page = sm.list_secrets(**kw)
        out += [(s["Name"], s.get("DeletedDate") is not None) for s in page["SecretList"]]
        token = page.get("NextToken")
        if not token:
            return out, tokens
        tokens.append(token)
        kw["NextToken"] = token


class ListSecretsOrderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        cls.sm = cls.server.client("secretsmanager")
        names = [f"ix-{c}{i}" for i in range(9) for c in "bca"]
        for n in names:
            cls.sm.create_secret(Name=n, SecretString="v")
        for n in names[::4]:
            cls.sm.update_secret(SecretId=n, Description="changed")
        for n in names[::5]:
            cls.sm.get_secret_value(SecretId=n)
        for n in names[::7]:
            cls.sm.delete_secret(SecretId=n, RecoveryWindowInDays=7)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_pages_match_the_whole_list(self):
        everyone = [{"Key": "name", "Values": ["ix"]}]
        for sort_by in (None, "name", "created-date", "last-changed-date", "last-accessed-date"):
            for order in (None, "asc", "desc"):
                for deleted in (None, True, False):
                    for size in (1, 4, 100):
                        kw = {"MaxResults": size}
                        if sort_by:
                            kw["SortBy"] = sort_by
                        if order:
                            kw["SortOrder"] = order
                        if deleted is not None:
                            kw["IncludePlannedDeletion"] = deleted
                        with self.subTest(**kw):
                            got = all_pages(self.sm, **kw)
                            want = all_pages(self.sm, Filters=everyone, **kw)
                            self.assertEqual(got, want)
                            self.assertEqual(len(got[0]), 27 if deleted else 23)

    def test_token_past_the_end(self):
        for token in ("27", "1000", "18446744073709551615"):
            with self.subTest(token=token):
                page = self.sm.list_secrets(NextToken=token, IncludePlannedDeletion=True)
                self.assertEqual((page["SecretList"], page.get("NextToken")), ([], None))
        page = self.sm.list_secrets(NextToken="26", IncludePlannedDeletion=True, MaxResults=1)
        self.assertEqual((len(page["SecretList"]), page.get("NextToken")), (1, None))


if __name__ == "__main__":
    unittest.main()
