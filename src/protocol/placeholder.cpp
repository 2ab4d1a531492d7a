namespace velk::protocol {}
