#pragma once

/** Readies the standard streams for plexa-batch and says whether standard output shows colours.

    Everywhere: true only when standard output is a terminal. On Windows also: both streams write
    "\n" line ends as on every other platform (no text-mode CR insertion, so piped output is the
    same bytes everywhere); a console gets virtual-terminal processing switched on before colours
    are used, and colours stay off when that fails or the stream is redirected; Ctrl+C, Ctrl+Break
    and closing the console window request a stop the way STOP does (batchStopRequested), and the
    close event waits for the run to write its footer. */
bool prepareBatchConsole();

/** Tells a pending console-close event that the run has ended and the process may go. */
void batchConsoleFinished();
