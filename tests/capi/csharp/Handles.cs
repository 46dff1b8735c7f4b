// Handles that are not live, from C# through P/Invoke: each kind destroyed
// twice, used after destroy, and given values that never were handles.
// Every such call must answer VM30C_E_ARGUMENT with "<kind> is not a live
// handle"; a read of freed memory would crash mono or answer otherwise.
//
// usage: mono Handles.exe MODULE
using System;
using System.Runtime.InteropServices;
using System.Text;

static class Native
{
    const string LibraryName = "vm30c";
    const CallingConvention Cdecl = CallingConvention.Cdecl;

    [StructLayout(LayoutKind.Sequential)]
    public struct Error
    {
        public int Status;
        public int Failure;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] MessageCp1251;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 768)] public byte[] MessageUtf8;
    }

    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_last_error(IntPtr driver, out Error error);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_open_module(byte[] path, out IntPtr module);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_close_module(IntPtr module);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_serial_dispatcher(IntPtr paths, uint count, IntPtr options,
                                                     out IntPtr dispatcher);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_destroy_dispatcher(IntPtr dispatcher);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_dispatcher_cancel(IntPtr dispatcher);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_line(IntPtr options, out IntPtr line);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_device_path(IntPtr line, out IntPtr path);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_close(IntPtr line);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_create(IntPtr module, byte config, uint appHandle,
                                          IntPtr dispatcher, out IntPtr driver);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_destroy(IntPtr driver);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_idle_call(IntPtr driver);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_open_channel(IntPtr driver, int channel, out int result);
}

static class Handles
{
    const int Argument = 1;
    static int failures;

    static string Message(IntPtr driver)
    {
        Native.Error error;
        Native.vm30c_last_error(driver, out error);
        int length = Array.IndexOf(error.MessageUtf8, (byte)0);
        return Encoding.UTF8.GetString(error.MessageUtf8, 0, length < 0 ? 0 : length);
    }

    // A refused call: the status, and the message where the host reads it
    // (under the driver handle for drivers, else under none).
    static void Refused(string what, int status, string kind, IntPtr errorsOf)
    {
        string message = Message(errorsOf);
        string expected = kind + " is not a live handle";
        if (status != Argument || message != expected)
        {
            Console.Error.WriteLine("{0}: status {1}, \"{2}\" (expected {3}, \"{4}\")", what,
                                    status, message, Argument, expected);
            failures++;
        }
    }

    static void Ok(string what, int status)
    {
        if (status != 0)
        {
            Console.Error.WriteLine("{0}: status {1}, \"{2}\"", what, status, Message(IntPtr.Zero));
            failures++;
        }
    }

    static int Main(string[] args)
    {
        byte[] path = Encoding.UTF8.GetBytes(args[0] + "\0");
        IntPtr module, dispatcher, driver, line, device;
        int result;
        Ok("open module", Native.vm30c_open_module(path, out module));
        Ok("dispatcher", Native.vm30c_serial_dispatcher(IntPtr.Zero, 0, IntPtr.Zero, out dispatcher));

        // Driver: destroyed twice, then used.
        Ok("create", Native.vm30c_create(module, 0x49, 0, dispatcher, out driver));
        Ok("destroy", Native.vm30c_destroy(driver));
        Refused("driver destroyed twice", Native.vm30c_destroy(driver), "driver", driver);
        Refused("driver used after destroy", Native.vm30c_open_channel(driver, 1, out result),
                "driver", driver);

        // Line: closed twice, then used.
        Ok("line", Native.vm30c_simulator_line(IntPtr.Zero, out line));
        Ok("close line", Native.vm30c_simulator_close(line));
        Refused("line closed twice", Native.vm30c_simulator_close(line), "line", IntPtr.Zero);
        Refused("line used after close", Native.vm30c_simulator_device_path(line, out device),
                "line", IntPtr.Zero);

        // Values that never were handles: unmanaged memory, small numbers,
        // a live handle of another kind.
        IntPtr block = Marshal.AllocHGlobal(64);
        foreach (IntPtr foreign in new[] { block, new IntPtr(1), new IntPtr(-1), dispatcher })
        {
            Refused("foreign driver", Native.vm30c_idle_call(foreign), "driver", foreign);
            Refused("foreign driver destroyed", Native.vm30c_destroy(foreign), "driver", foreign);
            Refused("foreign line", Native.vm30c_simulator_close(foreign), "line", IntPtr.Zero);
        }
        foreach (IntPtr foreign in new[] { block, new IntPtr(1), module })
        {
            Refused("foreign dispatcher", Native.vm30c_destroy_dispatcher(foreign), "dispatcher",
                    IntPtr.Zero);
            if (Native.vm30c_dispatcher_cancel(foreign) != Argument)
            {
                Console.Error.WriteLine("a foreign dispatcher was cancelled");
                failures++;
            }
        }
        Refused("foreign module", Native.vm30c_close_module(block), "module", IntPtr.Zero);
        Marshal.FreeHGlobal(block);

        // Dispatcher and module: destroyed twice, then used.
        Ok("destroy dispatcher", Native.vm30c_destroy_dispatcher(dispatcher));
        Refused("dispatcher destroyed twice", Native.vm30c_destroy_dispatcher(dispatcher),
                "dispatcher", IntPtr.Zero);
        Refused("dispatcher used after destroy",
                Native.vm30c_create(module, 0x49, 0, dispatcher, out driver), "dispatcher",
                IntPtr.Zero);
        Ok("close module", Native.vm30c_close_module(module));
        Refused("module closed twice", Native.vm30c_close_module(module), "module", IntPtr.Zero);

        Console.WriteLine(failures == 0 ? "every dead or foreign handle was refused"
                                        : failures + " check(s) failed");
        return failures == 0 ? 0 : 1;
    }
}
