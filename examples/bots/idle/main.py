"""A bot that does nothing: every unit passes every turn."""


class Player:
    def run(self, controller):
        pass
