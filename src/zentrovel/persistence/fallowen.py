"""Statements of the identity tables that the tracking tables reference.

An instance is one installation of the local engine; an author is one
contributor identity (a wallet). Every tracking row points at both through
their integer ``id``.
"""

INSTANCES_DDL_SQLITE = """CREATE TABLE IF NOT EXISTS instances (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        instance_key TEXT NOT NULL UNIQUE,
        hostname TEXT,
        created_at REAL NOT NULL
    )"""

AUTHORS_DDL_SQLITE = """CREATE TABLE IF NOT EXISTS authors (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        wallet_address TEXT NOT NULL UNIQUE,
        created_at REAL NOT NULL
    )"""
