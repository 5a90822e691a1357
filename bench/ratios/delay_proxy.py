#!/usr/bin/env python3
"""A TCP relay that holds the first bytes of every answer for a while: a
server on loopback that behaves, for the client, like one further away.

  delay_proxy.py <port file> <target port> <seconds>

Listens on a free loopback port and writes it to <port file>."""
import asyncio
import sys


async def main():
    port_file, target, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])

    async def pipe(reader, writer, hold):
        try:
            first = True
            while data := await reader.read(65536):
                if first and hold:
                    await asyncio.sleep(delay)
                first = False
                writer.write(data)
                await writer.drain()
        finally:
            writer.close()

    async def relay(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        await asyncio.gather(pipe(client_reader, server_writer, False), pipe(server_reader, client_writer, True),
                             return_exceptions=True)

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    with open(port_file, "w") as out:
        out.write(str(server.sockets[0].getsockname()[1]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
