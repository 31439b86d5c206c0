def test_postgres_server_answers(postgres_connection):
    row = postgres_connection.execute("SELECT 1 + 1").fetchone()
    assert row == (2,)


def test_each_test_gets_a_fresh_database(postgres_connection):
    postgres_connection.execute("CREATE TABLE only_here (x integer)")
    tables = postgres_connection.execute(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"
    ).fetchone()
    assert tables == (1,)
